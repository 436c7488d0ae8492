// "rsa-sha2-256" and "rsa-sha2-512" signatures of an "ssh-rsa" key. Without
// a SHA-2 choice the key signs as it always has (SHA-1, "ssh-rsa").
#include "framework/memory.h"
#include "pubkey/rsa.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

unsigned char* RsaSignWithHash(const RsaKey* key, const unsigned char* data, int32_t dataLength, SignatureHash hash,
                               int32_t* length) {
    if (hash != kSha256Hash && hash != kSha512Hash) return RsaSign(key, data, dataLength, length);
    if (key == nullptr || key->modulus == nullptr || dataLength < 0) return nullptr;
    unsigned char digest[64];
    if (hash == kSha256Hash) {
        Sha256Once(data, size_t(dataLength), digest);
    } else {
        Sha512Once(data, size_t(dataLength), digest);
    }
    unsigned char* blob = RsaSignDigest(key, hash == kSha256Hash ? kRsaSha256Method : kRsaSha512Method, digest, length);
    WipeMemory(digest, sizeof digest);
    return blob;
}
