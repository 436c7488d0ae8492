// Comparing secrets without leaking where they differ.
#ifndef KEYFERRY_CRYPTO_CONSTANT_TIME_H
#define KEYFERRY_CRYPTO_CONSTANT_TIME_H

#include <cstddef>

// True when the n bytes at a and b are equal. Looks at every byte whatever
// the earlier ones held, so the time taken says nothing about the contents.
inline bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < n; ++i) difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
    return difference == 0;
}

#endif
