// The "ssh-dss" key algorithm table and its blob and agent-field forms.
#include <cstring>

#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_prime.h"
#include "pubkey/dss.h"
#include "pubkey/key_numbers.h"
#include "pubkey/key_table_entries.h"
#include "pubkey/key_text.h"
#include "framework/base/memory.h"
#include "crypto/sha1.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

bool HasNonZeroModuli(const DssKey* key) {
    return !IsBignumZero(key->p) && !IsBignumZero(key->q);
}

DssKey* PublicKeyFromBlob(const unsigned char* blob, int length) {
    if (blob == nullptr || length < 0) {
        return nullptr;
    }
    WireCursor cursor = {blob, length};
    if (!GetExpectedString(&cursor, kSshDssName)) {
        return nullptr;
    }
    DssKey* key = AllocZeroedOf<DssKey>();
    Bignum* slots[] = {&key->p, &key->q, &key->g, &key->y};
    if (!ReadMpints(&cursor, GetMpint, slots, 4) || !HasNonZeroModuli(key)) {
        ReleaseDssKey(key);
        return nullptr;
    }
    return key;
}

struct DssForms {
    using Key = DssKey;
    static constexpr const char* kName = kSshDssName;
    static constexpr int kPublicCount = 4;
    static Key* FromBlob(const unsigned char* blob, int length) { return PublicKeyFromBlob(blob, length); }
    static void Release(Key* key) { ReleaseDssKey(key); }
    static const BignumWord* SizeNumber(const Key* key) { return key->p; }
    static void PublicNumbers(const Key* key, const BignumWord** numbers) {
        numbers[0] = key->p;
        numbers[1] = key->q;
        numbers[2] = key->g;
        numbers[3] = key->y;
    }
    static bool Verify(const Key* key, const unsigned char* signature, int32_t signatureLength,
                       const unsigned char* data, int32_t dataLength) {
        return DssVerifySignature(key, signature, signatureLength, data, dataLength);
    }
    // One signature form: the digest choice does not apply.
    static unsigned char* Sign(const Key* key, const unsigned char* data, int32_t dataLength, SignatureHash,
                               int32_t* length) {
        return DssSign(key, data, dataLength, length);
    }
};
using Entries = KeyTableEntries<DssForms>;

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
// exponentiation the key needs, at load and for each signature. q must be
// prime as well: signing inverts its nonce as k^(q-2) mod q, the inverse
// for a prime q only.
constexpr int kSubgroupOrderPrimeRounds = 40;

bool PrivateKeyWithinBounds(const DssKey* key) {
    return BignumBitLength(key->p) <= kMaxKeyModulusBits && !IsBignumZero(key->x) &&
           BignumCompare(key->x, key->q) < 0 && BignumCompare(key->g, key->p) < 0 &&
           BignumCompare(key->y, key->p) < 0 && BignumIsProbablePrime(key->q, kSubgroupOrderPrimeRounds);
}

// g^x with the constant-time method: x is the key's secret, and square and
// multiply would walk its bits even though it runs only at load.
bool PublicKeyMatchesPrivate(const DssKey* key) {
    const bool odd = (key->p[1] & 1) != 0;  // p is public
    BignumOwner gx(odd ? BignumPowModSecret(key->g, key->x, key->p) : BignumPowMod(key->g, key->x, key->p));
    return BignumCompare(gx.Get(), key->y) == 0;
}

char* FormatHex(void* keyData) {
    const DssKey* key = static_cast<const DssKey*>(keyData);
    if (key->p == nullptr || key->q == nullptr || key->g == nullptr || key->y == nullptr) {
        return nullptr;
    }
    const BignumWord* numbers[] = {key->p, key->q, key->g, key->y};
    return FormatHexNumbers(numbers, 4);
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
    DssKey* key = AllocZeroedOf<DssKey>();
    Bignum* slots[] = {&key->p, &key->q, &key->g, &key->y, &key->x};
    if (!ReadMpints(cursor, GetMpint, slots, 5) || !HasNonZeroModuli(key) || !IsDssSubgroupOrderUsable(key->q) ||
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

}  // namespace

const KeyAlgorithm kSshDssAlgorithm = {
    Entries::FromPublicBlob, Entries::FreeKey,        FormatHex,     Entries::PublicBlob,
    PrivateBlob,             CreateKey,               FromAgentFields, ToAgentFields,
    Entries::PublicBlobBits, Entries::Fingerprint,    Entries::VerifySignature, Entries::Sign,
    kSshDssName,             "DSA",
};
