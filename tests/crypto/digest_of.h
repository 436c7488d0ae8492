// The digest of one message by Begin, one Add and Finish of any of the
// crypto/digest_ops.h types, as the digest tests compare against.
#ifndef KEYFERRY_TESTS_CRYPTO_DIGEST_OF_H
#define KEYFERRY_TESTS_CRYPTO_DIGEST_OF_H

#include <cstddef>
#include <vector>

#include "crypto/digest_ops.h"

template <typename T>
std::vector<unsigned char> DigestOf(const unsigned char* p, size_t n) {
    typename T::Hasher h;
    T::Begin(&h);
    T::Add(&h, p, n);
    std::vector<unsigned char> out(T::kDigestLength);
    T::Finish(&h, out.data());
    return out;
}

template <typename T>
std::vector<unsigned char> DigestOf(const std::vector<unsigned char>& m) {
    return DigestOf<T>(m.data(), m.size());
}

#endif
