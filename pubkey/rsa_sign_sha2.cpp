// "rsa-sha2-256" and "rsa-sha2-512" signatures of an "ssh-rsa" key, chosen by
// the flags word of an agent sign request. Without either flag the key signs
// as it always has (SHA-1, "ssh-rsa").
#include <string.h>

#include "memory.h"
#include "rsa.h"
#include "sha256.h"
#include "sha512.h"

namespace {

// DER DigestInfo prefixes of PKCS #1: SEQUENCE { AlgorithmIdentifier, OCTET
// STRING of the digest's length }.
const unsigned char kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha512DigestInfo[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct Sha2Method {
    const char* name;  // also the signature blob's name string
    const unsigned char* digestInfo;
    int32_t digestLength;
};

const Sha2Method kRsaSha256 = {"rsa-sha2-256", kSha256DigestInfo, 32};
const Sha2Method kRsaSha512 = {"rsa-sha2-512", kSha512DigestInfo, 64};

unsigned char* SignSha2(const RsaKey* key, const Sha2Method& method, const unsigned char* data,
                        int32_t dataLength, int32_t* length) {
    // EM = 00 01 FF..FF 00 DigestInfo H, as long as the modulus (emLen bytes),
    // with at least the 8 bytes of FF that PKCS #1 demands.
    if (key == nullptr || key->modulus == nullptr || dataLength < 0) return nullptr;
    int32_t bits = BignumBitLength(key->modulus);
    int32_t emLength = bits / 8 + (bits % 8 != 0);  // ceil without the overflow of bits + 7
    int32_t tLength = 19 + method.digestLength;
    if (emLength < tLength + 11) return nullptr;

    unsigned char digest[64];
    if (method.digestLength == 32) {
        Sha256Hasher h;
        Sha256Begin(&h);
        Sha256Add(&h, data, size_t(dataLength));
        Sha256Finish(&h, digest);
    } else {
        Sha512Hasher h;
        Sha512Begin(&h);
        Sha512Add(&h, data, size_t(dataLength));
        Sha512Finish(&h, digest);
    }

    unsigned char* em = AllocArrayOf<unsigned char>(uint32_t(emLength));
    em[0] = 0x00;
    em[1] = 0x01;
    int32_t padEnd = emLength - tLength - 1;  // index of the 00 separator
    memset(em + 2, 0xff, size_t(padEnd - 2));
    em[padEnd] = 0x00;
    memcpy(em + padEnd + 1, method.digestInfo, 19);
    memcpy(em + padEnd + 20, digest, size_t(method.digestLength));
    WipeMemory(digest, sizeof digest);

    Bignum m = BignumFromBigEndian(em, emLength);
    WipeMemory(em, size_t(emLength));
    FreeMemory(em);
    Bignum s = RsaPrivateOperation(m, key);
    BignumRelease(m);
    if (!s) return nullptr;

    unsigned char* blob = RsaSignatureBlob(method.name, s, key->modulus, length);
    BignumRelease(s);
    return blob;
}

}  // namespace

unsigned char* RsaSignWithFlags(const RsaKey* key, const unsigned char* data, int32_t dataLength, unsigned flags,
                                int32_t* length) {
    if (flags & kAgentRsaSha2_256) return SignSha2(key, kRsaSha256, data, dataLength, length);
    if (flags & kAgentRsaSha2_512) return SignSha2(key, kRsaSha512, data, dataLength, length);
    return RsaSign(key, data, dataLength, length);
}
