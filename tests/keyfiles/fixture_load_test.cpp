// Every puttygen fixture loads on every platform (this test also runs in the
// 32-bit Windows build, where OpenSSL is not at hand): public blobs equal
// puttygen's export, SSH-1 numbers equal puttygen's dump, and the keys work.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pubkey/bignum.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/rsa.h"
#include "keyfiles/ssh1_key_reader.h"
#include "tests/keyfiles/test_support.h"

namespace {

// Finds the line "name=0x..." and turns its digits into bytes. For "private_p" the value starts 12
// characters on, 9 for the name and 3 for "=0x".
Bytes Hex(const std::string& dump, const std::string& name) {
    size_t at = dump.find(name + "=0x");
    EXPECT_NE(at, std::string::npos) << name;
    std::string hex = dump.substr(at + name.size() + 3, dump.find('\n', at) - at - name.size() - 3);
    // Two digits make a byte, so an odd count gets a leading zero: "10001" becomes "010001" and
    // then 01 00 01.
    if (hex.size() % 2) hex = "0" + hex;
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the number big-endian without leading zero bytes, the form Hex gives, so the two can be
// compared directly. Byte 0 is the lowest, hence the loop downwards: 17 bits give (17 + 7) / 8 - 1
// = 2, so bytes 2, 1 and 0. A bit length of 0 gives an empty result.
Bytes Magnitude(const BignumWord* x) {
    Bytes out;
    for (int32_t i = (BignumBitLength(x) + 7) / 8 - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(BignumGetByte(x, i)));
    return out;
}

TEST(FixtureLoad, PpkKeysLoadSignAndMatchTheirExport) {
    const std::string passphrase = FixturePassphrase();
    const Bytes data = BytesOf("portable signing check");
    for (const char* name : {"rsa1024", "rsa2048-enc", "rsa4096", "dsa1024-enc", "dsa2048", "ecdsa256", "ecdsa256-enc",
                             "ecdsa384", "ecdsa384-enc", "ecdsa521", "ecdsa521-enc", "ed25519", "ed25519-enc",
                             "ed25519-high", "ed25519-zero"}) {
        SCOPED_TRACE(name);
        AllocationLedger ledger;
        ExactBuffer file(Fixture(std::string(name) + ".ppk"));
        const char* error = nullptr;
        // The passphrase is passed for plain and encrypted files alike, so a plain file must load
        // even when one is given.
        UserKey* key = LoadPpkKey(file.data(), file.length(), passphrase.c_str(), &error);
        ASSERT_NE(key, nullptr) << (error ? error : "");
        // WrongPassphrase is a marker and not a key, so the null check does not cover it. Both
        // checks must stop the test before key is dereferenced.
        ASSERT_NE(key, WrongPassphrase);
        int length = 0;
        unsigned char* blob = key->algorithm->publicBlob(key->keyData, &length);
        EXPECT_EQ(Bytes(blob, blob + length), PubLineBlob(FixtureText(std::string(name) + ".pub")));
        FreeMemory(blob);
        int sigLength = 0;
        unsigned char* sig = key->algorithm->sign(key->keyData, data.data(), int(data.size()), kDefaultHash, &sigLength);
        ASSERT_NE(sig, nullptr);
        EXPECT_TRUE(key->algorithm->verifySignature(key->keyData, sig, sigLength, data.data(), int(data.size())));
        FreeMemory(sig);
        // The key data goes first, because freeing it needs the algorithm and keyData pointers
        // held in the struct. The comment and the struct are separate allocations, and leaving out
        // any of these steps would show in the ledger.
        key->algorithm->freeKey(key->keyData);
        FreeMemory(key->comment);
        FreeMemory(key);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Ed25519 keys against puttygen's dump and fingerprint: the affine
// coordinates, and the MD5 digest of the blob (puttygen counts 255 bits
// where ssh-keygen, whom the key list follows, counts 256). Seeds stored
// with a first byte of 0x80 or more and of 0x00 load as stored: the
// private blob written back equals the file's.
TEST(FixtureLoad, Ed25519KeysMatchTheirDumpAndFingerprint) {
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"ed25519", "ed25519-enc", "ed25519-high", "ed25519-zero"}) {
        SCOPED_TRACE(name);
        AllocationLedger ledger;
        const std::string dump = FixtureText(std::string(name) + ".txt");
        ExactBuffer file(Fixture(std::string(name) + ".ppk"));
        const char* error = nullptr;
        UserKey* key = LoadPpkKey(file.data(), file.length(), passphrase.c_str(), &error);
        ASSERT_NE(key, nullptr) << (error ? error : "");
        ASSERT_NE(key, WrongPassphrase);
        // Returns the text after "label=" up to the end of the line. Unlike Hex it keeps the text
        // as written, since formatHex also returns text.
        auto field = [&](const char* label) {
            size_t at = dump.find(std::string(label) + "=");
            return dump.substr(at + std::strlen(label) + 1, dump.find('\n', at) - at - std::strlen(label) - 1);
        };
        char* hex = key->algorithm->formatHex(key->keyData);
        EXPECT_EQ(std::string(hex), field("public_affine_x") + "," + field("public_affine_y"));
        FreeMemory(hex);
        char* fingerprint = key->algorithm->fingerprint(key->keyData);
        std::string puttygen = FixtureText(std::string(name) + ".fp");
        // Drops the line end of the fixture, which the returned fingerprint does not have.
        puttygen = puttygen.substr(0, puttygen.find_last_not_of("\r\n") + 1);
        // The prefix is 16 characters long: 11 for the name, 3 for the bit count and 2 spaces. It
        // is asserted first, so that the next line replaces only the bit count and compares the
        // rest unchanged.
        ASSERT_EQ(puttygen.substr(0, 16), "ssh-ed25519 255 ");
        EXPECT_EQ(std::string(fingerprint), "ssh-ed25519 256 " + puttygen.substr(16));
        FreeMemory(fingerprint);
        EXPECT_EQ(std::string(key->comment), std::string(name) + ".ppk comment");
        key->algorithm->freeKey(key->keyData);
        FreeMemory(key->comment);
        FreeMemory(key);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Turns both kinds of failure, null and WrongPassphrase, into null, so callers need only one
// check. The file buffer ends with this function, so the key must not point into it. The caller
// frees the key data, the comment and the struct.
UserKey* LoadFixtureKey(const std::string& name, const std::string& passphrase) {
    ExactBuffer file(Fixture(name + ".ppk"));
    const char* error = nullptr;
    UserKey* key = LoadPpkKey(file.data(), file.length(), passphrase.c_str(), &error);
    EXPECT_NE(key, nullptr) << name << ": " << (error ? error : "");
    EXPECT_NE(key, WrongPassphrase) << name;
    return key == WrongPassphrase ? nullptr : key;
}

// The new byte array an entry returns, with the length it stores.
template <class Call>
Bytes Returned(Call call) {
    int length = 0;
    unsigned char* bytes = call(&length);
    // A null result gives an empty array whatever length was stored, so a failed call appears as
    // an empty value in the comparisons.
    Bytes out(bytes, bytes + (bytes ? length : 0));
    FreeMemory(bytes);
    return out;
}

// puttygen's version 3 files of the Ed25519 and ECDSA keys, plain and with
// Argon2id, hold the keys of the version 2 files: the same public and
// private blobs, the same comment, and (both signatures being
// deterministic, RFC 8032 and RFC 6979) the same signature of the same data.
TEST(FixtureLoad, Version3FilesHoldTheKeysOfTheVersion2Files) {
    const std::string passphrase = FixturePassphrase();
    const Bytes data = BytesOf("the same key in two file versions");
    for (const char* base : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521"}) {
        for (const char* suffix : {"-v3", "-v3-argon2id"}) {
            const std::string name = std::string(base) + suffix;
            SCOPED_TRACE(name);
            AllocationLedger ledger;
            UserKey* v2 = LoadFixtureKey(base, "");
            // Only the Argon2id files are encrypted; the "-v3" files are opened with an empty
            // passphrase, like the version 2 files.
            UserKey* v3 = LoadFixtureKey(name, std::string(suffix) == "-v3" ? "" : passphrase);
            ASSERT_TRUE(v2 != nullptr && v3 != nullptr);
            // Compares the pointers themselves: once they are equal, the entries of a can serve
            // both keys below.
            ASSERT_EQ(v2->algorithm, v3->algorithm);
            const KeyAlgorithm* a = v2->algorithm;
            auto publicBlob = [&](UserKey* k) { return Returned([&](int* n) { return a->publicBlob(k->keyData, n); }); };
            auto privateBlob = [&](UserKey* k) { return Returned([&](int* n) { return a->privateBlob(k->keyData, n); }); };
            auto sign = [&](UserKey* k) {
                return Returned([&](int* n) { return a->sign(k->keyData, data.data(), int(data.size()), kDefaultHash, n); });
            };
            const Bytes blob2 = publicBlob(v2);
            EXPECT_EQ(publicBlob(v3), blob2);
            // Ties the version 2 blob to puttygen's export, and through the equality above the
            // version 3 blob as well.
            EXPECT_EQ(blob2, PubLineBlob(FixtureText(std::string(base) + ".pub")));
            EXPECT_EQ(privateBlob(v3), privateBlob(v2));
            // Two failed calls would both give empty arrays and compare equal, so the private blob
            // must also have content.
            EXPECT_FALSE(privateBlob(v2).empty());
            EXPECT_STREQ(v2->comment, v3->comment);
            const Bytes signature2 = sign(v2);
            EXPECT_EQ(sign(v3), signature2);
            // Checks the version 2 signature with the version 3 key, which also rules out two
            // signatures that are equal only because both failed.
            EXPECT_TRUE(a->verifySignature(v3->keyData, signature2.data(), int(signature2.size()), data.data(),
                                           int(data.size())));
            for (UserKey* key : {v2, v3}) {
                a->freeKey(key->keyData);
                FreeMemory(key->comment);
                FreeMemory(key);
            }
            EXPECT_EQ(ledger.Outstanding(), 0);
        }
    }
}

TEST(FixtureLoad, Ssh1KeysLoadAndMatchTheirDump) {
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"ssh1-1024", "ssh1-2048-enc"}) {
        SCOPED_TRACE(name);
        AllocationLedger ledger;
        const std::string dump = FixtureText(std::string(name) + ".txt");
        ExactBuffer file(Fixture(std::string(name) + ".key"));
        // The struct lives on the stack and starts zeroed; the loader fills in its numbers, and
        // ReleaseRsaKeyFields later frees those but not the struct.
        RsaKey key{};
        const char* error = nullptr;
        ASSERT_EQ(LoadSsh1Key(file.data(), file.length(), &key, passphrase.c_str(), &error), 1) << (error ? error : "");
        EXPECT_EQ(Magnitude(key.modulus), Hex(dump, "public_modulus"));
        EXPECT_EQ(Magnitude(key.privateExponent), Hex(dump, "private_exponent"));
        EXPECT_EQ(Magnitude(key.p), Hex(dump, "private_p"));
        EXPECT_EQ(Magnitude(key.q), Hex(dump, "private_q"));
        // Private operation, then the public one, gives the input back.
        const unsigned char m[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
        // The five bytes form the number 0x123456789a, far below the 1024-bit and 2048-bit moduli.
        // RSA gives back only the remainder modulo n, so an input of n or more would not return
        // unchanged.
        Bignum input = BignumFromBigEndian(m, sizeof m);
        Bignum signature = RsaPrivateOperation(input, &key);
        // Raises the result to the public exponent, undoing the private operation; this works only
        // if modulus and both exponents belong together.
        Bignum back = BignumPowMod(signature, key.exponent, key.modulus);
        EXPECT_EQ(BignumCompare(back, input), 0);
        // These three numbers belong to the test and must be released, along with the key's
        // fields, before the ledger is read.
        BignumRelease(input);
        BignumRelease(signature);
        BignumRelease(back);
        ReleaseRsaKeyFields(&key);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

}  // namespace
