// The five digests behind one interface, so that code written once for any
// of them (HMAC, the digest tests) names a type instead of five functions.
//
// Each Ops type has Hasher, kDigestLength, kBlockLength and Begin, Add,
// Finish and Once with the contracts of its digest's header.
#ifndef KEYFERRY_CRYPTO_DIGEST_OPS_H
#define KEYFERRY_CRYPTO_DIGEST_OPS_H

#include <cstddef>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha384.h"
#include "crypto/sha512.h"

struct Md5Ops {
    typedef Md5Hasher Hasher;
    static constexpr size_t kDigestLength = 16;
    static constexpr size_t kBlockLength = 64;
    static void Begin(Hasher* h) { Md5Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Md5Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Md5Finish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { Md5Once(p, n, out); }
};

struct Sha1Ops {
    typedef Sha1Hasher Hasher;
    static constexpr size_t kDigestLength = 20;
    static constexpr size_t kBlockLength = 64;
    static void Begin(Hasher* h) { Sha1Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha1Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha1Finish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { Sha1Once(p, n, out); }
};

struct Sha256Ops {
    typedef Sha256Hasher Hasher;
    static constexpr size_t kDigestLength = 32;
    static constexpr size_t kBlockLength = 64;
    static void Begin(Hasher* h) { Sha256Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha256Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha256Finish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { Sha256Once(p, n, out); }
};

struct Sha384Ops {
    typedef Sha384Hasher Hasher;
    static constexpr size_t kDigestLength = 48;
    static constexpr size_t kBlockLength = 128;
    static void Begin(Hasher* h) { Sha384Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha384Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha384Finish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { Sha384Once(p, n, out); }
};

struct Sha512Ops {
    typedef Sha512Hasher Hasher;
    static constexpr size_t kDigestLength = 64;
    static constexpr size_t kBlockLength = 128;
    static void Begin(Hasher* h) { Sha512Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha512Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha512Finish(h, out); }
    static void Once(const void* p, size_t n, unsigned char* out) { Sha512Once(p, n, out); }
};

#endif
