// ECDSA signature blobs: string key name, string (mpint r, mpint s).
#include <cstring>

#include "pubkey/bignum.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/ecdsa.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// Reads one non-negative mpint of at most fieldBytes significant bytes into
// limbs of n; false for anything longer or negative.
bool ReadScalar(WireCursor* cursor, const EcCurve* curve, EcLimb* out) {
    BignumOwner value(GetMpint(cursor));
    if (!value) {
        return false;
    }
    // The size test has to come before the copy, which takes just the low fieldBytes bytes and
    // would cut a longer number short. With 32 field bytes, 256 bits pass and 257 fail. A value
    // from n up to the field width still passes here; EcdsaVerifyDigest refuses it.
    bool fits = BignumBitLength(value.Get()) <= 8 * curve->fieldBytes;
    if (fits) {
        unsigned char bytes[kEcMaxBytes];
        for (int i = 0; i < curve->fieldBytes; i++) {
            // Byte 0 is the least significant, so with 32 field bytes it lands in bytes[31] and
            // the value ends up right-aligned.
            bytes[curve->fieldBytes - 1 - i] = static_cast<unsigned char>(BignumGetByte(value.Get(), i));
        }
        EcFromBytes(&curve->n, out, bytes, curve->fieldBytes);
    }
    return fits;
}

}  // namespace

// Hashes data with the curve's own hash, takes r and s from EcdsaSignDigest and wraps them. The
// caller owns the returned blob. Null means a public-only key, bad arguments or no usable nonce;
// null data is accepted with length 0.
unsigned char* EcdsaSign(const EcdsaKey* key, const unsigned char* data, int32_t dataLength, int32_t* length) {
    if (key == nullptr || !key->hasPrivate || (data == nullptr && dataLength != 0) || dataLength < 0) {
        return nullptr;
    }
    const EcCurve* curve = key->curve;
    unsigned char digest[64];
    EcdsaHash(curve, data, dataLength, digest);
    EcResidue r, s;
    const bool signedOk = EcdsaSignDigest(curve, key->d, digest, curve->digestBytes, r, s);
    // Wiped ahead of the check so that the failure return leaves no digest on the stack either.
    WipeMemory(digest, sizeof digest);
    if (!signedOk) {
        return nullptr;
    }
    unsigned char bytes[kEcMaxBytes];
    EcToBytes(&curve->n, bytes, curve->fieldBytes, r);
    BignumOwner rNumber(BignumFromBigEndian(bytes, curve->fieldBytes));
    // The buffer is reused for s, so rNumber has to be built before this line.
    EcToBytes(&curve->n, bytes, curve->fieldBytes, s);
    BignumOwner sNumber(BignumFromBigEndian(bytes, curve->fieldBytes));
    const int32_t nameLength = static_cast<int32_t>(std::strlen(curve->keyName));
    // An mpint drops leading zeros and gains a zero byte when its top bit is set, so the size
    // varies by signature. A 32-byte r with the top bit set takes 4 + 33, a 31-byte s without it 4
    // + 31: inner is 72.
    const int32_t inner = BignumSsh2Size(rNumber.Get()) + BignumSsh2Size(sNumber.Get());
    const int32_t total = 4 + nameLength + 4 + inner;
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
    int32_t at = PutString(blob, curve->keyName, nameLength);
    StoreBigEndian32(blob + at, static_cast<uint32_t>(inner));
    at += 4;
    at += PutMpint(blob + at, rNumber.Get());
    at += PutMpint(blob + at, sNumber.Get());
    if (length != nullptr) {
        *length = at;
    }
    return blob;
}

bool EcdsaVerifySignature(const EcdsaKey* key, const unsigned char* signature, int32_t signatureLength,
                          const unsigned char* data, int32_t dataLength) {
    if (key == nullptr || signature == nullptr || signatureLength < 0 || dataLength < 0 ||
        (data == nullptr && dataLength != 0)) {
        return false;
    }
    const EcCurve* curve = key->curve;
    WireCursor cursor = {signature, signatureLength};
    int32_t innerLength = 0;
    if (!GetExpectedString(&cursor, curve->keyName)) {
        return false;
    }
    const unsigned char* inner = GetString(&cursor, &innerLength);
    // Bytes after the outer string, or after s below, make the signature invalid.
    if (inner == nullptr || cursor.remaining != 0) {
        return false;
    }
    WireCursor values = {inner, innerLength};
    EcResidue r, s;
    // Both calls advance the same cursor, so r must be read first; || guarantees that order.
    if (!ReadScalar(&values, curve, r) || !ReadScalar(&values, curve, s) || values.remaining != 0) {
        return false;
    }
    unsigned char digest[64];
    EcdsaHash(curve, data, dataLength, digest);
    return EcdsaVerifyDigest(curve, &key->q, digest, curve->digestBytes, r, s);
}
