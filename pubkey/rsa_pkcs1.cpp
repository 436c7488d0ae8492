// PKCS #1 v1.5 signature encoding, shared by every RSA signature method:
// the digest in its DER DigestInfo, padded with 0xff bytes to the modulus's
// length, then the private operation and the signature blob.
#include <cstring>

#include "pubkey/bignum_owner.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

// DER DigestInfo prefixes: SEQUENCE { AlgorithmIdentifier, OCTET STRING of
// the digest's length }.
const unsigned char kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                           0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha512DigestInfo[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

}  // namespace

// "ssh-rsa" has always signed with as little as no 0xff byte (a 297-bit
// modulus); the SHA-2 methods keep the 8 bytes PKCS #1 demands.
const RsaPkcs1Method kRsaSha1Method = {kSshRsaName, kSha1DigestInfo, 15, 20, 0};
const RsaPkcs1Method kRsaSha256Method = {"rsa-sha2-256", kSha256DigestInfo, 19, 32, 8};
const RsaPkcs1Method kRsaSha512Method = {"rsa-sha2-512", kSha512DigestInfo, 19, 64, 8};

Bignum RsaPkcs1Message(const BignumWord* modulus, const RsaPkcs1Method& method, const unsigned char* digest) {
    // EM = 00 01 ff..ff 00 DigestInfo digest, emLength bytes.
    const int32_t bits = BignumBitLength(modulus);
    const int32_t emLength = bits / 8 + (bits % 8 != 0);  // ceil without the overflow of bits + 7
    const int32_t padding = emLength - 3 - method.digestInfoLength - method.digestLength;
    if (padding < method.minimumPadding) return nullptr;

    unsigned char* em = AllocArrayOf<unsigned char>(static_cast<uint32_t>(emLength));
    em[0] = 0x00;
    em[1] = 0x01;
    memset(em + 2, 0xff, static_cast<size_t>(padding));
    int32_t at = 2 + padding;
    em[at++] = 0x00;
    memcpy(em + at, method.digestInfo, static_cast<size_t>(method.digestInfoLength));
    at += method.digestInfoLength;
    memcpy(em + at, digest, static_cast<size_t>(method.digestLength));
    Bignum m = BignumFromBigEndian(em, emLength);
    WipeMemory(em, static_cast<size_t>(emLength));
    FreeMemory(em);
    return m;
}

unsigned char* RsaSignDigest(const RsaKey* key, const RsaPkcs1Method& method, const unsigned char* digest,
                             int32_t* length) {
    if (key == nullptr || key->modulus == nullptr) return nullptr;
    BignumOwner m(RsaPkcs1Message(key->modulus, method, digest));
    if (!m) return nullptr;
    BignumOwner s(RsaPrivateOperation(m.Get(), key));
    m.Reset();
    if (!s) return nullptr;
    return RsaSignatureBlob(method.name, s.Get(), key->modulus, length);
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
