// G on SSE2 registers: each register holds two 64-bit words, so a row or
// column of sixteen words is eight registers, the four column steps of the
// permutation run two at a time, and the diagonal steps after the words are
// moved into place (and back). Compiled for SSE2 whatever the build's target,
// and called only when the processor has it.
#include "crypto/argon2_compress.h"

#if defined(__i386__) || defined(__x86_64__)

#include <cpuid.h>
#include <cstdint>
#include <emmintrin.h>

#define KEYFERRY_SSE2 __attribute__((target("sse2"), always_inline)) static inline

namespace {

KEYFERRY_SSE2 __m128i BlaMka(__m128i x, __m128i y) {
    const __m128i product = _mm_mul_epu32(x, y);  // low halves, 64-bit products
    return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(product, product));
}

KEYFERRY_SSE2 __m128i Rotate32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
KEYFERRY_SSE2 __m128i Rotate24(__m128i x) { return _mm_or_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40)); }
KEYFERRY_SSE2 __m128i Rotate16(__m128i x) {  // the four 16-bit pieces of each word, turned by one
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 3, 2, 1)), _MM_SHUFFLE(0, 3, 2, 1));
}
KEYFERRY_SSE2 __m128i Rotate63(__m128i x) { return _mm_or_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

// GB on two columns at once: a, b, c, d each hold two words.
KEYFERRY_SSE2 void Gb(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = BlaMka(a, b);
    d = Rotate32(_mm_xor_si128(d, a));
    c = BlaMka(c, d);
    b = Rotate24(_mm_xor_si128(b, c));
    a = BlaMka(a, b);
    d = Rotate16(_mm_xor_si128(d, a));
    c = BlaMka(c, d);
    b = Rotate63(_mm_xor_si128(b, c));
}

// (x.high, y.low): two neighbours across a register boundary.
KEYFERRY_SSE2 __m128i Across(__m128i x, __m128i y) { return _mm_unpackhi_epi64(x, _mm_unpacklo_epi64(y, y)); }

// P on sixteen words v0..v15 held as the rows a = (v0 v1)(v2 v3),
// b = (v4 v5)(v6 v7), c = (v8 v9)(v10 v11), d = (v12 v13)(v14 v15).
KEYFERRY_SSE2 void Permute(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1,
                           __m128i& d0, __m128i& d1) {
    Gb(a0, b0, c0, d0);  // columns (0 4 8 12), (1 5 9 13)
    Gb(a1, b1, c1, d1);  // (2 6 10 14), (3 7 11 15)
    // Diagonals: b turned left by one word, c by two, d by three.
    __m128i t0 = Across(b0, b1), t1 = Across(b1, b0);  // (v5 v6), (v7 v4)
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;  // (v10 v11), (v8 v9)
    c1 = t0;
    t0 = Across(d1, d0);  // (v15 v12)
    t1 = Across(d0, d1);  // (v13 v14)
    d0 = t0;
    d1 = t1;
    Gb(a0, b0, c0, d0);  // (0 5 10 15), (1 6 11 12)
    Gb(a1, b1, c1, d1);  // (2 7 8 13), (3 4 9 14)
    // And back.
    t0 = Across(b1, b0);  // (v4 v5)
    t1 = Across(b0, b1);  // (v6 v7)
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = Across(d0, d1);  // (v12 v13)
    t1 = Across(d1, d0);  // (v14 v15)
    d0 = t0;
    d1 = t1;
}

__attribute__((target("sse2"))) void CompressSse2(const uint64_t* x, const uint64_t* y, uint64_t* next,
                                                  bool accumulate, uint64_t* scratch) {
    // The heap aligns to 8 bytes only (32-bit Windows): start at the first
    // 16-byte boundary within the slack.
    uint64_t* aligned = scratch + ((reinterpret_cast<uintptr_t>(scratch) & 15) != 0 ? 1 : 0);
    __m128i* r = reinterpret_cast<__m128i*>(aligned);  // R = x ^ y
    __m128i* z = r + kArgon2BlockWords / 2;             // P(R) in progress
    for (int i = 0; i < kArgon2BlockWords / 2; ++i) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x) + i),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(y) + i));
        _mm_store_si128(r + i, v);
        _mm_store_si128(z + i, v);
    }
    for (int i = 0; i < 8; ++i) {
        __m128i* q = z + 8 * i;  // row i: words 16i .. 16i + 15
        Permute(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
    }
    for (int i = 0; i < 8; ++i) {
        __m128i* q = z + i;  // column i: words 2i, 2i + 1, 2i + 16, ... 2i + 113
        Permute(q[0], q[8], q[16], q[24], q[32], q[40], q[48], q[56]);
    }
    __m128i* out = reinterpret_cast<__m128i*>(next);
    for (int i = 0; i < kArgon2BlockWords / 2; ++i) {
        __m128i v = _mm_xor_si128(_mm_load_si128(z + i), _mm_load_si128(r + i));
        if (accumulate) v = _mm_xor_si128(v, _mm_loadu_si128(out + i));
        _mm_storeu_si128(out + i, v);
    }
}

bool ProcessorHasSse2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (edx & bit_SSE2) != 0;
}

}  // namespace

Argon2CompressFunction Argon2CompressSse2() { return ProcessorHasSse2() ? CompressSse2 : nullptr; }

#else

Argon2CompressFunction Argon2CompressSse2() { return nullptr; }

#endif

Argon2CompressFunction Argon2ChooseCompress() {
    static const Argon2CompressFunction chosen = [] {
        Argon2CompressFunction sse2 = Argon2CompressSse2();
        return sse2 ? sse2 : Argon2CompressPortable;
    }();
    return chosen;
}
