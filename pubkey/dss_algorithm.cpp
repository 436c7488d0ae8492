// The "ssh-dss" key algorithm table and its blob and agent-field forms.
#include <cstring>

#include "dss.h"
#include "key_numbers.h"
#include "key_text.h"
#include "memory.h"
#include "sha1.h"
#include "wire_cursor.h"
#include "wire_encoding.h"

namespace {

const char kName[] = "ssh-dss";

DssKey* NewDssKey() {
    DssKey* key = AllocArrayOf<DssKey>(1);
    memset(key, 0, sizeof *key);
    return key;
}

// Reads each slot in turn with the signed GetMpint; false at the first miss.
bool ReadMpints(WireCursor* cursor, Bignum* const* slots, int count) {
    for (int i = 0; i < count; i++) {
        *slots[i] = GetMpint(cursor);
        if (*slots[i] == nullptr) {
            return false;
        }
    }
    return true;
}

bool HasNonZeroModuli(const DssKey* key) {
    return !IsBignumZero(key->p) && !IsBignumZero(key->q);
}

DssKey* PublicKeyFromBlob(const unsigned char* blob, int length) {
    if (blob == nullptr || length < 0) {
        return nullptr;
    }
    WireCursor cursor = {blob, length};
    if (!GetExpectedString(&cursor, kName)) {
        return nullptr;
    }
    DssKey* key = NewDssKey();
    Bignum* slots[] = {&key->p, &key->q, &key->g, &key->y};
    if (!ReadMpints(&cursor, slots, 4) || !HasNonZeroModuli(key)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    return key;
}

// SHA-1 over mpints p, q, g: the check value a private blob may carry.
bool CheckValueMatches(const DssKey* key, const unsigned char* value) {
    Sha1Hasher sha;
    Sha1Begin(&sha);
    HashMpint(&sha, key->p);
    HashMpint(&sha, key->q);
    HashMpint(&sha, key->g);
    unsigned char digest[20];
    Sha1Finish(&sha, digest);
    return memcmp(digest, value, sizeof digest) == 0;
}

// The bounds of a private key, checked before any arithmetic on it: p of
// at most kMaxKeyModulusBits, 0 < x < q, g < p and y < p. With q below
// 2^160 (IsDssSubgroupOrderUsable) they bound the cost of every
// exponentiation the key needs, at load and for each signature.
bool PrivateKeyWithinBounds(const DssKey* key) {
    return BignumBitLength(key->p) <= kMaxKeyModulusBits && !IsBignumZero(key->x) &&
           BignumCompare(key->x, key->q) < 0 && BignumCompare(key->g, key->p) < 0 &&
           BignumCompare(key->y, key->p) < 0;
}

bool PublicKeyMatchesPrivate(const DssKey* key) {
    Bignum gx = BignumPowMod(key->g, key->x, key->p);
    bool match = BignumCompare(gx, key->y) == 0;
    BignumRelease(gx);
    return match;
}

void* FromPublicBlob(const unsigned char* blob, int length) {
    return PublicKeyFromBlob(blob, length);
}

void FreeKey(void* key) {
    ReleaseDssKey(static_cast<DssKey*>(key));
}

char* FormatHex(void* keyData) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    if (key->p == nullptr || key->q == nullptr || key->g == nullptr || key->y == nullptr) {
        return nullptr;
    }
    const BignumWord* numbers[] = {key->p, key->q, key->g, key->y};
    return FormatHexNumbers(numbers, 4);
}

unsigned char* PublicBlob(void* keyData, int* length) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    const BignumWord* fields[] = {key->p, key->q, key->g, key->y};
    return NewMpintBlob(kName, fields, 4, length);
}

unsigned char* PrivateBlob(void* keyData, int* length) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    if (key->x == nullptr) {
        return nullptr;
    }
    const BignumWord* fields[] = {key->x};
    return NewMpintBlob(nullptr, fields, 1, length);
}

void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                int privateLength) {
    DssKey* key = PublicKeyFromBlob(publicBlob, publicLength);
    if (key == nullptr) {
        return nullptr;
    }
    if (privateBlob == nullptr || privateLength < 0 || !IsDssSubgroupOrderUsable(key->q)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    WireCursor cursor = {privateBlob, privateLength};
    key->x = GetMpint(&cursor);
    if (key->x == nullptr || !PrivateKeyWithinBounds(key)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    int32_t checkLength = 0;
    const unsigned char* check = GetString(&cursor, &checkLength);
    if (check != nullptr && checkLength == 20 && !CheckValueMatches(key, check)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    if (!PublicKeyMatchesPrivate(key)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    return key;
}

void* FromAgentFields(WireCursor* cursor) {
    DssKey* key = NewDssKey();
    Bignum* slots[] = {&key->p, &key->q, &key->g, &key->y, &key->x};
    if (!ReadMpints(cursor, slots, 5) || !HasNonZeroModuli(key) || !IsDssSubgroupOrderUsable(key->q) ||
        !PrivateKeyWithinBounds(key)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    return key;
}

int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    if (key->x == nullptr) {
        return 0;
    }
    const BignumWord* fields[] = {key->p, key->q, key->g, key->y, key->x};
    int32_t needed = MpintsSize(fields, 5);
    if (out == nullptr || capacity < needed) {
        return needed;
    }
    return PutMpints(out, fields, 5);
}

int PublicBlobBits(const unsigned char* blob, int length) {
    DssKey* key = PublicKeyFromBlob(blob, length);
    if (key == nullptr) {
        return -1;
    }
    int bits = BignumBitLength(key->p);
    ReleaseDssKey(key);
    return bits;
}

char* Fingerprint(void* keyData) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    int length = 0;
    unsigned char* blob = PublicBlob(keyData, &length);
    char* text = FormatBlobFingerprint(kName, BignumBitLength(key->p), blob, length);
    FreeMemory(blob);
    return text;
}

int VerifySignature(void* key, const unsigned char* signature, int signatureLength, const unsigned char* data,
                    int dataLength) {
    return DssVerifySignature(static_cast<const DssKey*>(key), signature, signatureLength, data, dataLength) ? 1
                                                                                                            : 0;
}

unsigned char* Sign(void* key, const unsigned char* data, int dataLength, int* length) {
    int32_t signatureLength = 0;
    unsigned char* signature = DssSign(static_cast<const DssKey*>(key), data, dataLength, &signatureLength);
    if (signature != nullptr && length != nullptr) {
        *length = signatureLength;
    }
    return signature;
}

}  // namespace

const KeyAlgorithm kSshDssAlgorithm = {
    FromPublicBlob, FreeKey, FormatHex,       PublicBlob, PrivateBlob, CreateKey, FromAgentFields,
    ToAgentFields,  PublicBlobBits, Fingerprint, VerifySignature, Sign, kName, "dss", nullptr,  // no flags
};
