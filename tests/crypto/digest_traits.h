// One interface over the five digests so that tests are written once.
#ifndef KEYFERRY_TESTS_CRYPTO_DIGEST_TRAITS_H
#define KEYFERRY_TESTS_CRYPTO_DIGEST_TRAITS_H

#include <cstddef>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha384.h"
#include "crypto/sha512.h"

// Tests use a traits type as a template argument and never create an object of it. The static
// functions forward to the digest's own functions, and calls must run Begin, then any number of
// Add, then one Finish.
struct Md5Traits {
    typedef Md5Hasher Hasher;
    // Bytes that Finish writes, so the size every output buffer needs. It must be constexpr
    // because tests use it as an array bound.
    static constexpr size_t kDigest = 16;
    // Bytes per compression block. Tests compute message lengths from it to land on block edges.
    static constexpr size_t kBlock = 64;
    static void Begin(Hasher* h) { Md5Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Md5Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Md5Finish(h, out); }
};

struct Sha1Traits {
    typedef Sha1Hasher Hasher;
    static constexpr size_t kDigest = 20;
    static constexpr size_t kBlock = 64;
    static void Begin(Hasher* h) { Sha1Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha1Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha1Finish(h, out); }
};

struct Sha256Traits {
    typedef Sha256Hasher Hasher;
    static constexpr size_t kDigest = 32;
    static constexpr size_t kBlock = 64;
    static void Begin(Hasher* h) { Sha256Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha256Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha256Finish(h, out); }
};

struct Sha512Traits {
    typedef Sha512Hasher Hasher;
    static constexpr size_t kDigest = 64;
    static constexpr size_t kBlock = 128;
    static void Begin(Hasher* h) { Sha512Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha512Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha512Finish(h, out); }
};

struct Sha384Traits {
    typedef Sha384Hasher Hasher;
    // Shorter than SHA-512's output although the block size is the same, so neither constant can
    // be derived from the other.
    static constexpr size_t kDigest = 48;
    static constexpr size_t kBlock = 128;
    static void Begin(Hasher* h) { Sha384Begin(h); }
    static void Add(Hasher* h, const void* p, size_t n) { Sha384Add(h, p, n); }
    static void Finish(Hasher* h, unsigned char* out) { Sha384Finish(h, out); }
};

// Hashes everything with a single Add, which makes it the reference that the piecewise tests
// compare against.
template <typename T>
std::vector<unsigned char> DigestOf(const unsigned char* p, size_t n) {
    typename T::Hasher h;
    T::Begin(&h);
    T::Add(&h, p, n);
    std::vector<unsigned char> out(T::kDigest);
    T::Finish(&h, out.data());
    return out;
}

template <typename T>
std::vector<unsigned char> DigestOf(const std::vector<unsigned char>& m) {
    // An empty vector may give a null data(), so Add has to accept null together with a length of
    // 0.
    return DigestOf<T>(m.data(), m.size());
}

#endif
