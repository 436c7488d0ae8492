// Ed25519 signing and key derivation neither branch nor index on the seed
// or anything computed from it (the expanded scalar, the nonce, the points
// built from them). Under memcheck (the valgrind tree) the seed is marked
// secret, so every conditional jump or address that depends on it is an
// error; outside valgrind the operations run and are checked for their
// results only.
#include <gtest/gtest.h>

#include <cstring>

#include "pubkey/ed25519.h"
#include "pubkey/ed25519_key.h"
#include "tests/support/hex.h"
#include "framework/base/memory.h"
#include "tests/support/secret_marks.h"
#include "tests/support/wire_bytes.h"
#include "pubkey/wire_cursor.h"

namespace {

const char kSeedHex[] = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

TEST(Ed25519ConstantTime, SigningDependsOnNoSecretByte) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    const Bytes seedBytes = FromHex(kSeedHex);
    unsigned char seed[32];
    std::memcpy(seed, seedBytes.data(), sizeof seed);
    unsigned char publicKey[32];
    Ed25519PublicFromSeed(publicKey, seed);  // builds the base table outside the measured part
    const Bytes message = BytesOf("a message to sign under secret marks");

    const unsigned long before = SecretDependenceErrors();
    MarkSecret(seed, sizeof seed);
    unsigned char derived[32];
    Ed25519PublicFromSeed(derived, seed);
    MarkPublic(derived, sizeof derived);
    unsigned char signature[64];
    Ed25519Sign(signature, seed, publicKey, message.data(), static_cast<int32_t>(message.size()));
    MarkPublic(signature, sizeof signature);
    MarkPublic(seed, sizeof seed);
    const unsigned long after = SecretDependenceErrors();

    EXPECT_EQ(after, before) << "memcheck saw a branch or an address computed from the seed";
    EXPECT_EQ(0, std::memcmp(derived, publicKey, sizeof derived));
    EXPECT_TRUE(Ed25519Verify(signature, publicKey, message.data(), static_cast<int32_t>(message.size())));
}

// The same through the key table's sign entry, as the agent signs.
TEST(Ed25519ConstantTime, TableSignDependsOnNoSecretByte) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    const Bytes seed = FromHex(kSeedHex);
    unsigned char publicKey[32];
    Ed25519PublicFromSeed(publicKey, seed.data());
    const Bytes point(publicKey, publicKey + 32);
    const Bytes fields = Cat({Str(point), Str(Cat({seed, point}))});
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    void* key = kSshEd25519Algorithm.fromAgentFields(&cursor);
    ASSERT_NE(key, nullptr);
    Ed25519Key* record = static_cast<Ed25519Key*>(key);
    const Bytes data = BytesOf("session identifier and userauth request");

    const unsigned long before = SecretDependenceErrors();
    MarkSecret(record->seed, sizeof record->seed);
    int length = 0;
    unsigned char* blob =
        kSshEd25519Algorithm.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
    ASSERT_NE(blob, nullptr);
    MarkPublic(blob, static_cast<size_t>(length));
    MarkPublic(record->seed, sizeof record->seed);
    EXPECT_EQ(SecretDependenceErrors(), before);

    EXPECT_EQ(kSshEd25519Algorithm.verifySignature(key, blob, length, data.data(), static_cast<int>(data.size())), 1);
    FreeMemory(blob);
    kSshEd25519Algorithm.freeKey(key);
}

}  // namespace
