// "ssh-rsa" signatures: PKCS #1 v1.5 over SHA-1.
#include <cstring>

#include "key_numbers.h"
#include "memory.h"
#include "rsa.h"
#include "sha1.h"
#include "wire_cursor.h"
#include "wire_encoding.h"

namespace {

const char kName[] = "ssh-rsa";

// A zero separator and the DER DigestInfo prefix for SHA-1.
const unsigned char kSha1Prefix[16] = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b,
                                       0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// The encoded message takes k = floor((bits(n) - 1) / 8) bytes: 01, at
// least one ff, the prefix, the digest.
const int32_t kMinimumEncodedBytes = 37;

int32_t EncodedBytes(const BignumWord* modulus) {
    return (BignumBitLength(modulus) - 1) / 8;
}

}  // namespace

unsigned char* RsaSign(const RsaKey* key, const unsigned char* data, int32_t dataLength, int32_t* length) {
    if (key == nullptr || !IsModulusAboveOne(key->modulus) || dataLength < 0 ||
        EncodedBytes(key->modulus) < kMinimumEncodedBytes) {
        return nullptr;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);

    int32_t k = EncodedBytes(key->modulus);
    unsigned char* encoded = AllocArrayOf<unsigned char>(static_cast<uint32_t>(k));
    encoded[0] = 0x01;
    memset(encoded + 1, 0xff, static_cast<size_t>(k - 37));
    memcpy(encoded + k - 36, kSha1Prefix, sizeof kSha1Prefix);
    memcpy(encoded + k - 20, digest, sizeof digest);
    Bignum m = BignumFromBigEndian(encoded, k);
    WipeMemory(encoded, static_cast<size_t>(k));
    FreeMemory(encoded);
    WipeMemory(digest, sizeof digest);

    Bignum s = RsaPrivateOperation(m, key);
    BignumRelease(m);
    if (s == nullptr) {
        return nullptr;
    }
    unsigned char* blob = RsaSignatureBlob(kName, s, key->modulus, length);
    BignumRelease(s);
    return blob;
}

unsigned char* RsaSignatureBlob(const char* name, const BignumWord* s, const BignumWord* modulus,
                                int32_t* length) {
    // s is written as long as the modulus, leading zeros kept: PKCS #1
    // signatures have exactly that length, and strict verifiers refuse a
    // shorter one.
    const int32_t nameLength = static_cast<int32_t>(strlen(name));
    const int32_t bits = BignumBitLength(modulus);
    const int32_t sLength = bits / 8 + (bits % 8 != 0);  // ceil without the overflow of bits + 7
    // sLength < 2^28 (a Bignum's word count is an int32), so this cannot wrap.
    const int32_t total = 4 + nameLength + 4 + sLength;
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
    int32_t at = PutString(blob, name, nameLength);
    PutUint32(blob + at, static_cast<uint32_t>(sLength));
    at += 4;
    for (int32_t i = sLength - 1; i >= 0; i--) {
        blob[at++] = static_cast<unsigned char>(BignumGetByte(s, i));
    }
    if (length != nullptr) {
        *length = total;
    }
    return blob;
}

bool RsaVerifySignature(const RsaKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength) {
    if (key == nullptr || key->exponent == nullptr || !IsModulusAboveOne(key->modulus) ||
        signature == nullptr || signatureLength < 0 || dataLength < 0 ||
        EncodedBytes(key->modulus) < kMinimumEncodedBytes) {
        return false;
    }
    WireCursor cursor = {signature, signatureLength};
    if (!GetExpectedString(&cursor, kName)) {
        return false;
    }
    int32_t sLength = 0;
    const unsigned char* sBytes = GetString(&cursor, &sLength);
    if (sBytes == nullptr) {
        return false;
    }
    Bignum s = BignumFromBigEndian(sBytes, sLength);
    if (BignumCompare(s, key->modulus) >= 0) {
        BignumRelease(s);
        return false;
    }
    Bignum m = BignumPowMod(s, key->exponent, key->modulus);
    BignumRelease(s);

    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    int32_t L = (BignumBitLength(key->modulus) + 7) / 8;
    bool ok = BignumGetByte(m, L - 1) == 0 && BignumGetByte(m, L - 2) == 1;
    for (int32_t i = L - 3; ok && i >= 36; i--) {
        ok = BignumGetByte(m, i) == 0xff;
    }
    for (int32_t i = 0; ok && i < 16; i++) {
        ok = BignumGetByte(m, 35 - i) == kSha1Prefix[i];
    }
    for (int32_t i = 0; ok && i < 20; i++) {
        ok = BignumGetByte(m, 19 - i) == digest[i];
    }
    BignumRelease(m);
    return ok;
}
