// The "ssh-ed25519" key algorithm table: its blob, agent-field and
// signature forms over ed25519.cpp.
#include <cstring>

#include "pubkey/bignum.h"
#include "pubkey/bignum_owner.h"
#include "crypto/constant_time.h"
#include "pubkey/ed25519.h"
#include "pubkey/ed25519_key.h"
#include "pubkey/edwards25519.h"
#include "pubkey/fingerprint.h"
#include "pubkey/key_text.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// sizeof counts the terminating zero, which the wire string does not carry, hence 11.
constexpr int32_t kNameLength = sizeof kSshEd25519Name - 1;
// string name, string 32 bytes
constexpr int32_t kPublicBlobLength = 4 + kNameLength + 4 + kEd25519KeyBytes;
// 4 + 11 + 4 + 64 = 83 bytes; the public blob above comes to 4 + 11 + 4 + 32 = 51.
constexpr int32_t kSignatureBlobLength = 4 + kNameLength + 4 + kEd25519SignatureBytes;

// The whole record is wiped before it is freed because it may hold a seed. Null is accepted.
void ReleaseKey(Ed25519Key* key) {
    if (key == nullptr) return;
    WipeMemory(key, sizeof *key);
    FreeMemory(key);
}

// Reads a string of exactly count bytes; null (cursor unchanged) otherwise.
const unsigned char* GetFixedString(WireCursor* cursor, int32_t count) {
    // Reads through a copy and commits it at the end, so a string of the wrong length does not
    // move the caller's cursor.
    WireCursor attempt = *cursor;
    int32_t length = 0;
    const unsigned char* bytes = GetString(&attempt, &length);
    if (bytes == nullptr || length != count) return nullptr;
    *cursor = attempt;
    return bytes;
}

// A public key from string "ssh-ed25519", string point, with nothing after
// it; the point must decode.
Ed25519Key* PublicKeyFromBlob(const unsigned char* blob, int length) {
    if (blob == nullptr || length < 0) return nullptr;
    WireCursor cursor = {blob, length};
    if (!GetExpectedString(&cursor, kSshEd25519Name)) return nullptr;
    const unsigned char* point = GetFixedString(&cursor, kEd25519KeyBytes);
    // The checks all precede the allocation, so no refusal has a key to release.
    if (point == nullptr || cursor.remaining != 0 || !Ed25519PublicKeyDecodes(point)) return nullptr;
    // Zeroed memory leaves hasSeed false: the key is public-only until TakeSeedIfItMatches sets
    // the seed.
    Ed25519Key* key = AllocZeroedOf<Ed25519Key>();
    std::memcpy(key->publicKey, point, kEd25519KeyBytes);
    return key;
}

// Takes seed into key when it gives key's public point.
bool TakeSeedIfItMatches(Ed25519Key* key, const unsigned char* seed) {
    // Derives the public point from the seed and compares it with the stored one. On a mismatch
    // key is left unchanged and still belongs to the caller, who must release it.
    unsigned char derived[kEd25519KeyBytes];
    Ed25519PublicFromSeed(derived, seed);
    const bool match = ConstantTimeEqual(derived, key->publicKey, sizeof derived);
    WipeMemory(derived, sizeof derived);
    if (!match) return false;
    std::memcpy(key->seed, seed, kEd25519KeyBytes);
    key->hasSeed = true;
    return true;
}

void* FromPublicBlob(const unsigned char* blob, int length) { return PublicKeyFromBlob(blob, length); }

void FreeKey(void* key) { ReleaseKey(static_cast<Ed25519Key*>(key)); }

// "0x<x>,0x<y>": the point's affine coordinates.
char* FormatHex(void* keyData) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    EdwardsPoint point;
    // Keys built in this file had their point decoded on the way in; should decoding fail all the
    // same, the result is null.
    if (!EdwardsDecode(&point, key->publicKey)) return nullptr;
    unsigned char little[2][32];
    FieldToBytes(little[0], &point.x);
    FieldToBytes(little[1], &point.y);
    BignumOwner numbers[2];
    for (int i = 0; i < 2; i++) {
        unsigned char big[32];
        // FieldToBytes writes the least significant byte first and BignumFromBigEndian wants it
        // last, so little[i][31] becomes big[0].
        for (int k = 0; k < 32; k++) big[k] = little[i][31 - k];
        numbers[i].Reset(BignumFromBigEndian(big, 32));
    }
    // These pointers are borrowed from numbers, which must outlive the formatting call.
    const BignumWord* view[] = {numbers[0].Get(), numbers[1].Get()};
    return FormatHexNumbers(view, 2);
}

// Allocates the blob and hands it to the caller, who frees it as Fingerprint does. length may be
// null.
unsigned char* PublicBlob(void* keyData, int* length) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    unsigned char* blob = AllocArrayOf<unsigned char>(kPublicBlobLength);
    int32_t used = PutString(blob, kSshEd25519Name, kNameLength);
    used += PutString(blob + used, key->publicKey, kEd25519KeyBytes);
    if (length != nullptr) *length = used;
    return blob;
}

// Gives the form CreateKey reads back: a 4-byte length and the raw seed, 36 bytes in all. Null for
// a public-only key. The caller owns the blob, which holds the secret.
unsigned char* PrivateBlob(void* keyData, int* length) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    if (!key->hasSeed) return nullptr;
    unsigned char* blob = AllocArrayOf<unsigned char>(4 + kEd25519KeyBytes);
    int32_t used = PutString(blob, key->seed, kEd25519KeyBytes);
    if (length != nullptr) *length = used;
    return blob;
}

void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                int privateLength) {
    if (privateBlob == nullptr || privateLength < 0) return nullptr;
    // What remains in this cursor after the seed is deliberately not checked, since a file's
    // padding may follow.
    WireCursor cursor = {privateBlob, privateLength};
    // The seed as stored, whatever its first byte (a fixed string, not an
    // mpint with its leading zeros dropped or a sign byte added).
    const unsigned char* seed = GetFixedString(&cursor, kEd25519KeyBytes);
    if (seed == nullptr) return nullptr;
    // The seed's form is checked first, so a malformed private blob returns before a key is
    // allocated.
    Ed25519Key* key = PublicKeyFromBlob(publicBlob, publicLength);
    if (key == nullptr) return nullptr;
    if (!TakeSeedIfItMatches(key, seed)) {
        // The key was allocated above and has no other owner, so a mismatch must release it here.
        ReleaseKey(key);
        return nullptr;
    }
    return key;
}

// Reads the point, then the 64-byte pair of seed and point. The caller's cursor moves past both
// strings on success alone; a failure leaves it where it was.
void* FromAgentFields(WireCursor* cursor) {
    WireCursor attempt = *cursor;
    const unsigned char* point = GetFixedString(&attempt, kEd25519KeyBytes);
    const unsigned char* pair = point ? GetFixedString(&attempt, 2 * kEd25519KeyBytes) : nullptr;
    // The public point is sent twice, and both copies must agree. A missing point also leaves pair
    // null, so this test covers both failed reads before pair is used.
    if (pair == nullptr || std::memcmp(pair + kEd25519KeyBytes, point, kEd25519KeyBytes) != 0 ||
        !Ed25519PublicKeyDecodes(point)) {
        return nullptr;
    }
    Ed25519Key* key = AllocZeroedOf<Ed25519Key>();
    std::memcpy(key->publicKey, point, kEd25519KeyBytes);
    // pair starts with the seed, and just its first 32 bytes are read.
    if (!TakeSeedIfItMatches(key, pair)) {
        ReleaseKey(key);
        return nullptr;
    }
    *cursor = attempt;
    return key;
}

// Returns 0 for a key without a seed, otherwise the size needed. A null out or a short capacity
// writes nothing, so a caller can ask for the size first and call again with a buffer.
int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    if (!key->hasSeed) return 0;
    // 4 + 32 + 4 + 64 = 104 bytes.
    constexpr int kNeeded = 4 + kEd25519KeyBytes + 4 + 2 * kEd25519KeyBytes;
    if (out == nullptr || capacity < kNeeded) return kNeeded;
    int32_t used = PutString(out, key->publicKey, kEd25519KeyBytes);
    // The 64-byte string is joined from two fields, so its length is written by hand. used is 36
    // here: the length fills bytes 36 to 39, the seed 40 to 71, the public point 72 to 103.
    StoreBigEndian32(out + used, 2 * kEd25519KeyBytes);
    std::memcpy(out + used + 4, key->seed, kEd25519KeyBytes);
    std::memcpy(out + used + 4 + kEd25519KeyBytes, key->publicKey, kEd25519KeyBytes);
    return kNeeded;
}

// Builds a key just to run the full blob checks, then releases it. The size is the same for every
// valid blob; -1 marks an invalid one.
int PublicBlobBits(const unsigned char* blob, int length) {
    Ed25519Key* key = PublicKeyFromBlob(blob, length);
    if (key == nullptr) return -1;
    ReleaseKey(key);
    return kEd25519KeyBits;
}

// The fingerprint is taken over the public blob, so a key gives the same text with or without its
// seed.
char* Fingerprint(void* keyData) {
    int length = 0;
    unsigned char* blob = PublicBlob(keyData, &length);
    char* text = FormatBlobFingerprint(kSshEd25519Name, kEd25519KeyBits, blob, length);
    FreeMemory(blob);
    return text;
}

// Gives 1 for a valid signature and 0 for everything else, malformed blobs and bad arguments
// included.
int VerifySignature(void* keyData, const unsigned char* signature, int signatureLength, const unsigned char* data,
                    int dataLength) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    if (signature == nullptr || signatureLength < 0 || dataLength < 0 || (data == nullptr && dataLength > 0)) {
        return 0;
    }
    WireCursor cursor = {signature, signatureLength};
    if (!GetExpectedString(&cursor, kSshEd25519Name)) return 0;
    const unsigned char* value = GetFixedString(&cursor, kEd25519SignatureBytes);
    // Trailing bytes are refused, so one signature value has a single accepted blob length.
    if (value == nullptr || cursor.remaining != 0) return 0;
    return Ed25519Verify(value, key->publicKey, data, dataLength) ? 1 : 0;
}

// One signature form: the digest choice does not apply.
unsigned char* Sign(void* keyData, const unsigned char* data, int dataLength, SignatureHash, int* length) {
    const Ed25519Key* key = static_cast<const Ed25519Key*>(keyData);
    if (!key->hasSeed || dataLength < 0 || (data == nullptr && dataLength > 0)) return nullptr;
    unsigned char* blob = AllocArrayOf<unsigned char>(kSignatureBlobLength);
    int32_t used = PutString(blob, kSshEd25519Name, kNameLength);
    StoreBigEndian32(blob + used, kEd25519SignatureBytes);
    // The signature is written straight into the blob: the name string takes 15 bytes and the
    // length 4, so it starts at byte 19 and ends at 83, the allocated size.
    Ed25519Sign(blob + used + 4, key->seed, key->publicKey, data, dataLength);
    if (length != nullptr) *length = kSignatureBlobLength;
    return blob;
}

}  // namespace

// The entries are positional and must follow the field order of KeyAlgorithm. The functions have
// internal linkage, so other files reach them through this table; the extern declaration in the
// header gives the const table itself external linkage.
const KeyAlgorithm kSshEd25519Algorithm = {
    FromPublicBlob, FreeKey,        FormatHex,       PublicBlob,
    PrivateBlob,    CreateKey,      FromAgentFields, ToAgentFields,
    PublicBlobBits, Fingerprint,    VerifySignature, Sign,
    kSshEd25519Name, "ED25519",
};
