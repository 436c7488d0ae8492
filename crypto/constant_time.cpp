/*
 * ORs the XOR of each byte pair into one accumulator with no early exit; a length of 0 compares
 * equal.
 */
#include "crypto/constant_time.h"

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}
