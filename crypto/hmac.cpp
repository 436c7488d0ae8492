/*
 * Computes HMAC by preparing two hash states from the key once and copying them for each message.
 * Setup absorbs one padded key block into inner and another into outer. Messages are hashed in
 * working, which starts as a copy of inner, and the result step hashes that digest again from a
 * copy of outer. Thin overloads bind the shared templates to each hash.
 */
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/digest_ops.h"
#include "framework/base/memory.h"

namespace {

template <typename Ops>
void SetupWith(HmacContext<typename Ops::Hasher>* c, const void* key, size_t keyLength) {
    unsigned char digest[Ops::kDigestLength];
    const unsigned char* k = static_cast<const unsigned char*>(key);
    // A key of exactly one block is used as it stands. A 100-byte key is reduced to 32 bytes for
    // SHA-256, whose block is 64, but goes in unchanged for SHA-512, whose block is 128.
    if (keyLength > Ops::kBlockLength) {
        Ops::Once(key, keyLength, digest);
        k = digest;
        keyLength = Ops::kDigestLength;
    }
    unsigned char pad[Ops::kBlockLength];
    std::memset(pad, 0x36, sizeof pad);
    // Bytes past the key keep the value 0x36, the same as XORing with a zero-padded key. An empty
    // key is never dereferenced.
    for (size_t i = 0; i < keyLength; ++i) pad[i] ^= k[i];
    Ops::Begin(&c->inner);
    Ops::Add(&c->inner, pad, sizeof pad);
    // The pad is refilled because it still holds the key XORed with 0x36.
    std::memset(pad, 0x5c, sizeof pad);
    for (size_t i = 0; i < keyLength; ++i) pad[i] ^= k[i];
    Ops::Begin(&c->outer);
    Ops::Add(&c->outer, pad, sizeof pad);
    WipeMemory(pad, sizeof pad);
    WipeMemory(digest, sizeof digest);
    c->working = c->inner;
}

template <typename Ops>
void ResultWith(HmacContext<typename Ops::Hasher>* c, unsigned char* out) {
    unsigned char innerDigest[Ops::kDigestLength];
    Ops::Finish(&c->working, innerDigest);  // wipes working
    // Finish has just wiped working, so it can take the outer state; outer itself stays unchanged
    // for the next message.
    c->working = c->outer;
    Ops::Add(&c->working, innerDigest, sizeof innerDigest);
    Ops::Finish(&c->working, out);
    WipeMemory(innerDigest, sizeof innerDigest);
}

}  // namespace

void HmacSetup(HmacMd5Context* c, const void* key, size_t keyLength) { SetupWith<Md5Ops>(c, key, keyLength); }
void HmacSetup(HmacSha1Context* c, const void* key, size_t keyLength) { SetupWith<Sha1Ops>(c, key, keyLength); }
void HmacSetup(HmacSha256Context* c, const void* key, size_t keyLength) { SetupWith<Sha256Ops>(c, key, keyLength); }
void HmacSetup(HmacSha384Context* c, const void* key, size_t keyLength) { SetupWith<Sha384Ops>(c, key, keyLength); }
void HmacSetup(HmacSha512Context* c, const void* key, size_t keyLength) { SetupWith<Sha512Ops>(c, key, keyLength); }

// Copying inner over working also drops any unfinished message. After HmacResult this call is
// required, since working is then wiped; straight after HmacSetup it is not.
void HmacStart(HmacMd5Context* c) { c->working = c->inner; }
void HmacStart(HmacSha1Context* c) { c->working = c->inner; }
void HmacStart(HmacSha256Context* c) { c->working = c->inner; }
void HmacStart(HmacSha384Context* c) { c->working = c->inner; }
void HmacStart(HmacSha512Context* c) { c->working = c->inner; }

void HmacAdd(HmacMd5Context* c, const void* data, size_t length) { Md5Add(&c->working, data, length); }
void HmacAdd(HmacSha1Context* c, const void* data, size_t length) { Sha1Add(&c->working, data, length); }
void HmacAdd(HmacSha256Context* c, const void* data, size_t length) { Sha256Add(&c->working, data, length); }
void HmacAdd(HmacSha384Context* c, const void* data, size_t length) { Sha384Add(&c->working, data, length); }
void HmacAdd(HmacSha512Context* c, const void* data, size_t length) { Sha512Add(&c->working, data, length); }

void HmacResult(HmacMd5Context* c, unsigned char out[16]) { ResultWith<Md5Ops>(c, out); }
void HmacResult(HmacSha1Context* c, unsigned char out[20]) { ResultWith<Sha1Ops>(c, out); }
void HmacResult(HmacSha256Context* c, unsigned char out[32]) { ResultWith<Sha256Ops>(c, out); }
void HmacResult(HmacSha384Context* c, unsigned char out[48]) { ResultWith<Sha384Ops>(c, out); }
void HmacResult(HmacSha512Context* c, unsigned char out[64]) { ResultWith<Sha512Ops>(c, out); }

void HmacSha1Once(const void* key, size_t keyLength, const void* data, size_t dataLength,
                  unsigned char out[20]) {
    HmacSha1Context c;
    HmacSetup(&c, key, keyLength);
    HmacAdd(&c, data, dataLength);
    unsigned char mac[20];  // out may overlap key or data
    HmacResult(&c, mac);
    std::memcpy(out, mac, sizeof mac);
    WipeMemory(mac, sizeof mac);
    WipeMemory(&c, sizeof c);
}
