// "ssh-rsa" signatures: PKCS #1 v1.5 over SHA-1.
#include <cstring>

#include "pubkey/bignum_owner.h"
#include "pubkey/key_numbers.h"
#include "framework/memory.h"
#include "pubkey/rsa.h"
#include "crypto/sha1.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

unsigned char* RsaSign(const RsaKey* key, const unsigned char* data, int32_t dataLength, int32_t* length) {
    // A modulus under 297 bits leaves no room for the encoded message;
    // RsaSignDigest refuses it.
    if (key == nullptr || !IsModulusAboveOne(key->modulus) || dataLength < 0) {
        return nullptr;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    unsigned char* blob = RsaSignDigest(key, kRsaSha1Method, digest, length);
    WipeMemory(digest, sizeof digest);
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
    StoreBigEndian32(blob + at, static_cast<uint32_t>(sLength));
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
        signature == nullptr || signatureLength < 0 || dataLength < 0) {
        return false;
    }
    WireCursor cursor = {signature, signatureLength};
    if (!GetExpectedString(&cursor, kSshRsaName)) {
        return false;
    }
    int32_t sLength = 0;
    const unsigned char* sBytes = GetString(&cursor, &sLength);
    if (sBytes == nullptr) {
        return false;
    }
    BignumOwner s(BignumFromBigEndian(sBytes, sLength));
    if (BignumCompare(s.Get(), key->modulus) >= 0) {
        return false;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    // Null for a modulus under 297 bits, which no signature fits.
    BignumOwner expected(RsaPkcs1Message(key->modulus, kRsaSha1Method, digest));
    if (!expected) {
        return false;
    }
    BignumOwner m(BignumPowMod(s.Get(), key->exponent, key->modulus));
    return BignumCompare(m.Get(), expected.Get()) == 0;
}
