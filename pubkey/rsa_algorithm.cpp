// The "ssh-rsa" key algorithm table and its blob and agent-field forms.
#include <cstring>

#include "pubkey/key_numbers.h"
#include "pubkey/key_table_entries.h"
#include "pubkey/key_text.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// Tests presence only, not consistency. PrivateBlob and ToAgentFields ask this first, so a
// public-only key gives null or 0 instead of a partial encoding. iqmp is included because
// RsaCheckKey can leave it null.
bool HasPrivateFields(const RsaKey* key) {
    return key->modulus != nullptr && key->exponent != nullptr && key->privateExponent != nullptr &&
           key->p != nullptr && key->q != nullptr && key->iqmp != nullptr;
}

// Expects the string "ssh-rsa", then e, then n; a blob naming another algorithm is refused. Both
// RsaForms and CreateKey start here, and the private fields of the result are null.
RsaKey* PublicKeyFromBlob(const unsigned char* blob, int length) {
    if (blob == nullptr || length < 0) {
        return nullptr;
    }
    WireCursor cursor = {blob, length};
    if (!GetExpectedString(&cursor, kSshRsaName)) {
        return nullptr;
    }
    // Zeroed so that a number not yet read is null, which lets ReleaseRsaKey clean up when the
    // read fails partway.
    RsaKey* key = AllocZeroedOf<RsaKey>();
    Bignum* slots[] = {&key->exponent, &key->modulus};
    if (!ReadMpints(&cursor, GetMpintUnsigned, slots, 2)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

// The RSA-specific hooks handed to KeyTableEntries. PublicNumbers fills kPublicCount entries, e
// before n, the same order in which PublicKeyFromBlob reads them.
struct RsaForms {
    using Key = RsaKey;
    static constexpr const char* kName = kSshRsaName;
    static constexpr int kPublicCount = 2;
    static Key* FromBlob(const unsigned char* blob, int length) { return PublicKeyFromBlob(blob, length); }
    static void Release(Key* key) { ReleaseRsaKey(key); }
    static const BignumWord* SizeNumber(const Key* key) { return key->modulus; }
    static void PublicNumbers(const Key* key, const BignumWord** numbers) {
        numbers[0] = key->exponent;
        numbers[1] = key->modulus;
    }
    static bool Verify(const Key* key, const unsigned char* signature, int32_t signatureLength,
                       const unsigned char* data, int32_t dataLength) {
        return RsaVerifySignature(key, signature, signatureLength, data, dataLength);
    }
    static unsigned char* Sign(const Key* key, const unsigned char* data, int32_t dataLength, SignatureHash hash,
                               int32_t* length) {
        return RsaSign(key, data, dataLength, hash, length);
    }
};
using Entries = KeyTableEntries<RsaForms>;

char* FormatHex(void* keyData) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (key->exponent == nullptr || key->modulus == nullptr) {
        return nullptr;
    }
    const BignumWord* numbers[] = {key->exponent, key->modulus};
    return FormatHexNumbers(numbers, 2);
}

unsigned char* PrivateBlob(void* keyData, int* length) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (!HasPrivateFields(key)) {
        return nullptr;
    }
    // Must stay in the order CreateKey reads back. n and e are left out because CreateKey takes
    // them from the public blob.
    const BignumWord* fields[] = {key->privateExponent, key->p, key->q, key->iqmp};
    return NewMpintBlob(nullptr, fields, 4, length);
}

void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                int privateLength) {
    RsaKey* key = PublicKeyFromBlob(publicBlob, publicLength);
    if (key == nullptr) {
        return nullptr;
    }
    if (privateBlob == nullptr || privateLength < 0) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    WireCursor cursor = {privateBlob, privateLength};
    Bignum* slots[] = {&key->privateExponent, &key->p, &key->q, &key->iqmp};
    // The check comes last because it tests the private numbers against the n and e read above. It
    // may also exchange the primes: p = 5, q = 11 becomes p = 11, q = 5 with iqmp = 9, since 9 * 5
    // = 45 = 1 mod 11.
    if (!ReadMpints(&cursor, GetMpintUnsigned, slots, 4) || !RsaCheckKey(key)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

void* FromAgentFields(WireCursor* cursor) {
    RsaKey* key = AllocZeroedOf<RsaKey>();
    // The agent order differs from the blobs: n precedes e here, and iqmp precedes the primes.
    // ToAgentFields writes the same order, so the two must change together.
    Bignum* slots[] = {&key->modulus, &key->exponent, &key->privateExponent,
                       &key->iqmp,    &key->p,        &key->q};
    if (!ReadMpints(cursor, GetMpintUnsigned, slots, 6) || !RsaCheckKey(key)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

// With out null or capacity too small it writes nothing and returns the size needed, so a caller
// can ask first and then call again with a buffer. 0 means that one of the six numbers is absent.
int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (!HasPrivateFields(key)) {
        return 0;
    }
    const BignumWord* fields[] = {key->modulus, key->exponent, key->privateExponent,
                                  key->iqmp,    key->p,        key->q};
    int32_t needed = MpintsSize(fields, 6);
    if (out == nullptr || capacity < needed) {
        return needed;
    }
    return PutMpints(out, fields, 6);
}

}  // namespace

// Filled by position, so the entries must keep the field order of KeyAlgorithm.
const KeyAlgorithm kSshRsaAlgorithm = {
    Entries::FromPublicBlob, Entries::FreeKey,        FormatHex,     Entries::PublicBlob,
    PrivateBlob,             CreateKey,               FromAgentFields, ToAgentFields,
    Entries::PublicBlobBits, Entries::Fingerprint,    Entries::VerifySignature, Entries::Sign,
    kSshRsaName,             "RSA",
};
