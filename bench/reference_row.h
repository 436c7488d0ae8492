// The reference for the method's machine limit: one 32-word
// multiply-accumulate row (c += a * b, carry in a register) in its tightest
// portable form for each compiler, unrolled, written independently of the
// library. Returns the row's carry word. Shared by the benchmark programs so
// that both measure the same loop.
#ifndef KEYFERRY_BENCH_REFERENCE_ROW_H
#define KEYFERRY_BENCH_REFERENCE_ROW_H

#include <cstdint>

#if defined(__i386__)
static __attribute__((noinline)) uint32_t ReferenceRow(uint32_t* c, const uint32_t* b, uint32_t a) {
    uint32_t carry = 0;
#pragma GCC unroll 32
    for (int j = 31; j >= 0; --j) {
        const uint64_t p = static_cast<uint64_t>(a) * b[j];
        uint32_t lo = static_cast<uint32_t>(p), hi = static_cast<uint32_t>(p >> 32);
        lo += c[j];
        hi += lo < c[j];
        lo += carry;
        hi += lo < carry;
        c[j] = lo;
        carry = hi;
    }
    return carry;
}
#else
static __attribute__((noinline)) uint32_t ReferenceRow(uint32_t* c, const uint32_t* b, uint32_t a) {
    uint64_t carry = 0;
#pragma GCC unroll 32
    for (int j = 31; j >= 0; --j) {
        carry += static_cast<uint64_t>(a) * b[j] + c[j];
        c[j] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return static_cast<uint32_t>(carry);
}
#endif

#endif
