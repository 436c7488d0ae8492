// The five digests behind one interface, so that code written once for any
// of them (HMAC, the digest tests) names a type instead of five functions.
//
// Each Ops type has Hasher, kDigestLength, kBlockLength and Begin, Add,
// Finish and Once with the contracts of its digest's header (the digest's
// own functions, by name).
#ifndef KEYFERRY_CRYPTO_DIGEST_OPS_H
#define KEYFERRY_CRYPTO_DIGEST_OPS_H

#include <cstddef>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha384.h"
#include "crypto/sha512.h"

template <typename H, size_t kDigest, size_t kBlock, void (*kBegin)(H*), void (*kAdd)(H*, const void*, size_t),
          void (*kFinish)(H*, unsigned char*), void (*kOnce)(const void*, size_t, unsigned char*)>
struct DigestOps {
    typedef H Hasher;
    static constexpr size_t kDigestLength = kDigest;
    static constexpr size_t kBlockLength = kBlock;
    static void Begin(Hasher* h) { kBegin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { kAdd(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { kFinish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { kOnce(p, n, out); }
};

typedef DigestOps<Md5Hasher, 16, 64, Md5Begin, Md5Add, Md5Finish, Md5Once> Md5Ops;
typedef DigestOps<Sha1Hasher, 20, 64, Sha1Begin, Sha1Add, Sha1Finish, Sha1Once> Sha1Ops;
typedef DigestOps<Sha256Hasher, 32, 64, Sha256Begin, Sha256Add, Sha256Finish, Sha256Once> Sha256Ops;
typedef DigestOps<Sha384Hasher, 48, 128, Sha384Begin, Sha384Add, Sha384Finish, Sha384Once> Sha384Ops;
typedef DigestOps<Sha512Hasher, 64, 128, Sha512Begin, Sha512Add, Sha512Finish, Sha512Once> Sha512Ops;

#endif
