// Montgomery multiplication in 28-bit digits on SSE2 (and AVX2):
// separated operand scanning. The product (or the square) goes into 2 L
// 64-bit columns, two rows per pass; then the reduction, two rows per pass,
// each pass finding its two multipliers u from the lowest columns in scalar
// code and adding u n into the rest of the columns in vectors; two carry
// passes at the end. Rows go in pairs so that every SSE2 load and store is
// aligned: the second row of a pair takes its operand from a copy one digit
// up.
#include "pubkey/montgomery_sse2.h"

#if defined(KEYFERRY_MONTGOMERY_SSE2)

#include <cpuid.h>
#include <immintrin.h>

#include "framework/base/memory.h"
#include "pubkey/bignum_form.h"

// The entry points realign the stack on i686 (32-bit Windows keeps it to
// 4 bytes; the vectors spill to 16-byte slots).
#if defined(__i386__)
#define KEYFERRY_SSE2_ENTRY __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define KEYFERRY_SSE2_ENTRY __attribute__((target("sse2")))
#endif
#define KEYFERRY_SSE2_INLINE __attribute__((target("sse2"), always_inline)) static inline

namespace {

constexpr uint32_t kDigitMask = (1u << kSse2DigitBits) - 1u;
// L below 128 keeps a column (at most 2 L products below 2^56, and the
// carry) inside 64 bits; 120 leaves room.
constexpr int32_t kMaxDigits = 120;
constexpr int32_t kMinWords = 16;

// Hides x from the optimiser, so that a mask stays a mask.
inline uint32_t Opaque(uint32_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// The work area: 2 L columns and two arrays for the operand copies.
inline int32_t WorkDigits(int32_t count) { return 2 * count + kSse2Pad + 2 * (count + kSse2Pad); }

inline int32_t DigitsFor(int32_t len) {
    const int32_t bits = 32 * len + 2;  // R'' >= 4 n
    int32_t count = (bits + kSse2DigitBits - 1) / kSse2DigitBits;
    return count + (count & 1);
}

KEYFERRY_SSE2_INLINE __m128i Load(const Sse2Digit* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
KEYFERRY_SSE2_INLINE void Store(Sse2Digit* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
// Both lanes' low halves = the digit (PMULUDQ reads the low half of each lane).
KEYFERRY_SSE2_INLINE __m128i Broadcast(uint32_t d) { return _mm_set1_epi32(static_cast<int>(d)); }
KEYFERRY_SSE2_INLINE __m128i Pair(uint32_t low, uint32_t high) {
    return _mm_set_epi32(0, static_cast<int>(high), 0, static_cast<int>(low));
}
// t += x * y + z * w, lane by lane.
KEYFERRY_SSE2_INLINE void AddTwo(Sse2Digit* t, __m128i x, __m128i y, __m128i z, __m128i w) {
    Store(t, _mm_add_epi64(Load(t), _mm_add_epi64(_mm_mul_epu32(x, y), _mm_mul_epu32(z, w))));
}

inline uint32_t Low(Sse2Digit d) { return static_cast<uint32_t>(d); }

// to[k] = from[k - 1] for k = 1 .. L + kSse2Pad - 1, to[0] = 0 (from's
// pads are zero), two digits at a time: (from[k - 1], from[k]).
KEYFERRY_SSE2_INLINE void DigitUp(Sse2Digit* to, const Sse2Digit* from, int32_t count) {
    __m128d below = _mm_setzero_pd();
    for (int32_t k = 0; k < count + kSse2Pad; k += 2) {
        const __m128d here = _mm_castsi128_pd(Load(from + k));
        Store(to + k, _mm_castpd_si128(_mm_shuffle_pd(below, here, 1)));
        below = here;
    }
}

// digits zeroed, two at a time (digits even).
KEYFERRY_SSE2_INLINE void Zero(Sse2Digit* t, int32_t digits) {
    for (int32_t k = 0; k < digits; k += 2) Store(t + k, _mm_setzero_si128());
}

// a2 = 2 a, two digits at a time.
KEYFERRY_SSE2_INLINE void Twice(Sse2Digit* a2, const Sse2Digit* a, int32_t count) {
    for (int32_t k = 0; k < count + kSse2Pad; k += 2) {
        const __m128i x = Load(a + k);
        Store(a2 + k, _mm_add_epi64(x, x));
    }
}

// t (2 L columns) = a b: rows i and i + 1 add a[i] b and a[i + 1] b (the
// latter through bUp, b one digit up) into the columns from i on.
KEYFERRY_SSE2_INLINE void ProductColumns(Sse2Digit* t, const Sse2Digit* a, const Sse2Digit* b, const Sse2Digit* bUp,
                                         int32_t count) {
    Zero(t, 2 * count + kSse2Pad);
    for (int32_t i = 0; i < count; i += 2) {
        const __m128i a0 = Broadcast(Low(a[i]));
        const __m128i a1 = Broadcast(Low(a[i + 1]));
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = 0; j <= count; j += 2) AddTwo(row + j, a0, Load(b + j), a1, Load(bUp + j));
    }
}

// t (2 L columns) = a^2: each cross product once, against 2 a (a2; a2Up
// one digit up), with the square a[i]^2 as the first term of row i. Rows
// i and i + 1: column 2 i gets a[i] (a[i], 2 a[i + 1]), column 2 i + 2 gets
// a[i] (2 a[i + 2], 2 a[i + 3]) and a[i + 1] (a[i + 1], 2 a[i + 2]), the
// columns above both rows' cross products. SquareStart and SquareDiagonal
// are the parts both kernels share.
KEYFERRY_SSE2_INLINE void SquareStart(Sse2Digit* t, const Sse2Digit* a, Sse2Digit* a2, Sse2Digit* a2Up,
                                      int32_t count) {
    Twice(a2, a, count);
    DigitUp(a2Up, a2, count);
    Zero(t, 2 * count + kSse2Pad);
}

// Rows i and i + 1's terms in columns 2 i to 2 i + 3 (ai = a[i], ai1 = a[i + 1]).
KEYFERRY_SSE2_INLINE void SquareDiagonal(Sse2Digit* t, const Sse2Digit* a2, int32_t i, uint32_t ai, uint32_t ai1) {
    const __m128i a0 = Broadcast(ai);
    Store(t + 2 * i, _mm_add_epi64(Load(t + 2 * i), _mm_mul_epu32(a0, Pair(ai, Low(a2[i + 1])))));
    AddTwo(t + 2 * i + 2, a0, Load(a2 + i + 2), Broadcast(ai1), Pair(ai1, Low(a2[i + 2])));
}

KEYFERRY_SSE2_INLINE void SquareColumns(Sse2Digit* t, const Sse2Digit* a, Sse2Digit* a2, Sse2Digit* a2Up,
                                        int32_t count) {
    SquareStart(t, a, a2, a2Up, count);
    for (int32_t i = 0; i < count; i += 2) {
        const uint32_t ai = Low(a[i]);
        const uint32_t ai1 = Low(a[i + 1]);
        const __m128i a0 = Broadcast(ai);
        const __m128i a1 = Broadcast(ai1);
        SquareDiagonal(t, a2, i, ai, ai1);
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = i + 4; j <= count; j += 2) AddTwo(row + j, a0, Load(a2 + j), a1, Load(a2Up + j));
    }
}

// The reduction's scalar part, shared by both kernels. Rows i and i + 1:
// u[i] clears column i with what the rows below carried into it, u[i + 1]
// column i + 1; what the two columns carry out goes on in `carry`. The two
// columns above them (i + 2, i + 3) get the two rows' terms here too, in
// `next`, so that the next pair's multipliers wait on scalar arithmetic
// only, not on a vector store and its reload; the vectors add u n into
// columns i + 4 up.
struct ReduceState {
    uint64_t carry;
    uint64_t next0, next1;  // columns i and i + 1 before this pair's carry
};

KEYFERRY_SSE2_INLINE void Multipliers(const MontgomerySse2* m, const Sse2Digit* t, int32_t i, ReduceState& r,
                                      uint32_t& u0, uint32_t& u1) {
    const Sse2Digit* n = m->n;
    const uint32_t n0 = m->n0;
    const uint64_t t0 = r.next0 + r.carry;
    u0 = (Low(t0) * n0) & kDigitMask;
    const uint64_t c0 = (t0 + static_cast<uint64_t>(u0) * Low(n[0])) >> kSse2DigitBits;
    const uint64_t t1 = r.next1 + static_cast<uint64_t>(u0) * Low(n[1]) + c0;
    u1 = (Low(t1) * n0) & kDigitMask;
    r.carry = (t1 + static_cast<uint64_t>(u1) * Low(n[0])) >> kSse2DigitBits;
    r.next0 = t[i + 2] + static_cast<uint64_t>(u0) * Low(n[2]) + static_cast<uint64_t>(u1) * Low(n[1]);
    r.next1 = t[i + 3] + static_cast<uint64_t>(u0) * Low(n[3]) + static_cast<uint64_t>(u1) * Low(n[2]);
}

// out = the L columns from L up (columns L and L + 1 in r) as digits
// below 2^28 + 2^9: two passes in which every column keeps its low 28 bits
// and hands the rest to the column above (below 2^36 after the first, so
// below 2^9 after the second), with no carry chain from column to column.
// The quotient is below 2 n < R'' and every column is non-negative, so
// nothing is carried out of the top column.
KEYFERRY_SSE2_INLINE void Quotient(int32_t count, Sse2Digit* out, Sse2Digit* t, const ReduceState& r) {
    Sse2Digit* q = t + count;
    q[0] = r.next0 + r.carry;
    q[1] = r.next1;
    const __m128i mask = _mm_set_epi32(0, static_cast<int>(kDigitMask), 0, static_cast<int>(kDigitMask));
    for (int pass = 0; pass < 2; ++pass) {
        Sse2Digit* to = pass == 0 ? q : out;
        __m128d below = _mm_setzero_pd();  // the pair below's carries
        for (int32_t j = 0; j < count; j += 2) {
            const __m128i x = Load(q + j);
            const __m128i carries = _mm_srli_epi64(x, kSse2DigitBits);
            const __m128d here = _mm_castsi128_pd(carries);
            const __m128i in = _mm_castpd_si128(_mm_shuffle_pd(below, here, 1));  // columns j - 1 and j
            Store(to + j, _mm_add_epi64(_mm_and_si128(x, mask), in));
            below = here;
        }
    }
}

// out (L digits, below 2 n) = t R''^-1 mod n, t the 2 L columns of a
// product of two numbers below 2 n, two rows per pass.
template <int kFixed>
KEYFERRY_SSE2_INLINE void ReduceColumns(const MontgomerySse2* m, Sse2Digit* out, Sse2Digit* t) {
    const int32_t count = kFixed > 0 ? kFixed : m->count;
    const Sse2Digit* n = m->n;
    const Sse2Digit* nUp = n + count + kSse2Pad;  // m->nUp: one base register for both
    ReduceState r = {0, t[0], t[1]};
    for (int32_t i = 0; i < count; i += 2) {
        uint32_t u0, u1;
        Multipliers(m, t, i, r, u0, u1);
        const __m128i v0 = Broadcast(u0);
        const __m128i v1 = Broadcast(u1);
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = 4; j <= count; j += 2) AddTwo(row + j, v0, Load(n + j), v1, Load(nUp + j));
    }
    Quotient(count, out, t, r);
}

// kFixed > 0: L known at compile time (the common lengths), so that the
// loops' bounds and every offset between the arrays are constants.
template <int kFixed>
KEYFERRY_SSE2_INLINE void Multiply(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b) {
    const int32_t count = kFixed > 0 ? kFixed : m->count;
    Sse2Digit* t = m->work;
    Sse2Digit* spare = t + 2 * count + kSse2Pad;  // two arrays of L + kSse2Pad
    if (a == b) {
        SquareColumns(t, a, spare, spare + count + kSse2Pad, count);
    } else {
        DigitUp(spare, b, count);
        ProductColumns(t, a, b, spare, count);
    }
    ReduceColumns<kFixed>(m, out, t);
}

// The same on AVX2 registers, four digits at a time (unaligned: rows start
// at every even digit). The u of the reduction come from the same scalar
// code; the columns, the digits and the pads are as above.
#define KEYFERRY_AVX2_INLINE __attribute__((target("avx2"), always_inline)) static inline

KEYFERRY_AVX2_INLINE __m256i Load4(const Sse2Digit* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KEYFERRY_AVX2_INLINE void Store4(Sse2Digit* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
KEYFERRY_AVX2_INLINE __m256i Broadcast4(uint32_t d) { return _mm256_set1_epi32(static_cast<int>(d)); }
KEYFERRY_AVX2_INLINE void AddTwo4(Sse2Digit* t, __m256i x, __m256i y, __m256i z, __m256i w) {
    Store4(t, _mm256_add_epi64(Load4(t), _mm256_add_epi64(_mm256_mul_epu32(x, y), _mm256_mul_epu32(z, w))));
}

KEYFERRY_AVX2_INLINE void ProductColumns4(Sse2Digit* t, const Sse2Digit* a, const Sse2Digit* b,
                                          const Sse2Digit* bUp, int32_t count) {
    Zero(t, 2 * count + kSse2Pad);
    for (int32_t i = 0; i < count; i += 2) {
        const __m256i a0 = Broadcast4(Low(a[i]));
        const __m256i a1 = Broadcast4(Low(a[i + 1]));
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = 0; j <= count; j += 4) AddTwo4(row + j, a0, Load4(b + j), a1, Load4(bUp + j));
    }
}

KEYFERRY_AVX2_INLINE void SquareColumns4(Sse2Digit* t, const Sse2Digit* a, Sse2Digit* a2, Sse2Digit* a2Up,
                                         int32_t count) {
    SquareStart(t, a, a2, a2Up, count);
    for (int32_t i = 0; i < count; i += 2) {
        const uint32_t ai = Low(a[i]);
        const uint32_t ai1 = Low(a[i + 1]);
        SquareDiagonal(t, a2, i, ai, ai1);
        const __m256i b0 = Broadcast4(ai);
        const __m256i b1 = Broadcast4(ai1);
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = i + 4; j <= count; j += 4) AddTwo4(row + j, b0, Load4(a2 + j), b1, Load4(a2Up + j));
    }
}

template <int kFixed>
KEYFERRY_AVX2_INLINE void ReduceColumns4(const MontgomerySse2* m, Sse2Digit* out, Sse2Digit* t) {
    const int32_t count = kFixed > 0 ? kFixed : m->count;
    const Sse2Digit* n = m->n;
    const Sse2Digit* nUp = n + count + kSse2Pad;
    ReduceState r = {0, t[0], t[1]};
    for (int32_t i = 0; i < count; i += 2) {
        uint32_t u0, u1;
        Multipliers(m, t, i, r, u0, u1);
        const __m256i v0 = Broadcast4(u0);
        const __m256i v1 = Broadcast4(u1);
        Sse2Digit* row = t + i;
#pragma GCC unroll 4
        for (int32_t j = 4; j <= count; j += 4) AddTwo4(row + j, v0, Load4(n + j), v1, Load4(nUp + j));
    }
    Quotient(count, out, t, r);
}

// x's digits fully carried (each below 2^28), x below 2^(28 L).
void Carry(const MontgomerySse2* m, Sse2Digit* x) {
    uint64_t carry = 0;
    for (int32_t j = 0; j < m->count; ++j) {
        const uint64_t v = x[j] + carry;
        x[j] = v & kDigitMask;
        carry = v >> kSse2DigitBits;
    }
}

// x = 2 x mod n, x below n.
void DoubleOnce(const MontgomerySse2* m, Sse2Digit* x) {
    uint32_t carry = 0;
    for (int32_t j = 0; j < m->count; ++j) {
        const uint32_t v = (Low(x[j]) << 1) | carry;
        x[j] = v & kDigitMask;
        carry = v >> kSse2DigitBits;
    }
    Sse2ReduceOnce(m, x);
}

// taken = the table's entry `digit` (entries of `stride` digits), reading
// every entry under a mask: all ones for the one wanted, zero for the rest.
KEYFERRY_SSE2_INLINE void TakeEntry(Sse2Digit* taken, const Sse2Digit* table, int entries, int32_t stride,
                                    uint32_t digit) {
    __m128i masks[32];
    for (int i = 0; i < entries; ++i) {
        // All ones when i = digit: (x | -x) has its top bit set exactly
        // when x != 0.
        const uint32_t x = static_cast<uint32_t>(i) ^ digit;
        masks[i] = Broadcast(Opaque(((x | (0u - x)) >> 31) - 1u));
    }
    for (int32_t j = 0; j < stride; j += 2) {
        __m128i v = _mm_setzero_si128();
        for (int i = 0; i < entries; ++i) v = _mm_or_si128(v, _mm_and_si128(Load(table + i * stride + j), masks[i]));
        Store(taken + j, v);
    }
}

}  // namespace

bool ProcessorHasSse2Multiply() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        return (edx & bit_SSE2) != 0;
    }();
    return has;
}

bool ProcessorHasAvx2Multiply() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
        uint32_t low = 0, high = 0;
        __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        if ((low & 6u) != 6u) return false;  // the system saves the vector registers
        if (__get_cpuid_max(0, nullptr) < 7) return false;
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        return (ebx & bit_AVX2) != 0;
    }();
    return has;
}

bool MontgomerySse2Fits(int32_t len) { return len >= kMinWords && DigitsFor(len) <= kMaxDigits; }

Sse2Digit* Sse2DigitsAlloc(int32_t count) {
    // The heap aligns to 8 bytes only on 32-bit Windows: the block starts
    // 8 or 16 bytes before the first 16-byte boundary past it, and the
    // slot before that boundary keeps the block's address.
    const uint32_t digits = static_cast<uint32_t>(count > 0 ? count : 0) + kSse2Pad;
    unsigned char* block = static_cast<unsigned char*>(AllocArray(digits + 2, sizeof(Sse2Digit)));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 16) & ~static_cast<uintptr_t>(15);
    Sse2Digit* p = reinterpret_cast<Sse2Digit*>(start);
    reinterpret_cast<void**>(p)[-1] = block;
    for (uint32_t i = 0; i < digits; ++i) p[i] = 0;
    return p;
}

void Sse2DigitsRelease(Sse2Digit* digits, int32_t count) {
    if (digits == nullptr) return;
    void* block = reinterpret_cast<void**>(digits)[-1];
    WipeMemory(digits, (static_cast<size_t>(count > 0 ? count : 0) + kSse2Pad) * sizeof(Sse2Digit));
    FreeMemory(block);
}

void Sse2FromWords(const MontgomerySse2* m, Sse2Digit* x, const BignumWord* words) {
    int32_t w = m->len - 1;  // the next word, from the least significant
    uint64_t bits = 0;
    int have = 0;
    for (int32_t j = 0; j < m->count; ++j) {
        if (have < kSse2DigitBits && w >= 0) {
            bits |= static_cast<uint64_t>(words[w--]) << have;
            have += 32;
        }
        x[j] = bits & kDigitMask;
        bits >>= kSse2DigitBits;
        have -= kSse2DigitBits;
    }
    for (int32_t j = m->count; j < m->count + kSse2Pad; ++j) x[j] = 0;
}

void Sse2ToWords(const MontgomerySse2* m, BignumWord* words, const Sse2Digit* x) {
    int32_t j = 0;
    uint64_t bits = 0;
    int have = 0;
    for (int32_t w = m->len - 1; w >= 0; --w) {
        while (have < 32 && j < m->count) {
            bits |= x[j++] << have;
            have += kSse2DigitBits;
        }
        words[w] = static_cast<BignumWord>(bits);
        bits >>= 32;
        have -= 32;
    }
}

void Sse2ReduceOnce(const MontgomerySse2* m, Sse2Digit* x) {
    const int32_t count = m->count;
    Sse2Digit* d = m->work;
    uint32_t borrow = 0;
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t v = Low(x[j]) - Low(m->n[j]) - borrow;
        d[j] = v & kDigitMask;
        borrow = v >> 31;
    }
    const uint32_t take = Opaque(borrow - 1u);  // all ones: x >= n, take x - n
    for (int32_t j = 0; j < count; ++j) x[j] = (d[j] & take) | (x[j] & ~take);  // digits below 2^28
}

KEYFERRY_SSE2_ENTRY void MontgomerySse2Init(MontgomerySse2* m, const BignumWord* n, const BignumWord* one, int32_t len, bool avx2) {
    const int32_t count = DigitsFor(len);
    m->multiply = avx2 ? Avx2Multiply : Sse2Multiply;
    m->len = len;
    m->count = count;
    m->n = Sse2DigitsAlloc(2 * (count + kSse2Pad));  // n, then n one digit up
    m->nUp = m->n + count + kSse2Pad;
    m->oneR = Sse2DigitsAlloc(count);
    m->into = Sse2DigitsAlloc(count);
    m->one = Sse2DigitsAlloc(count);
    m->work = Sse2DigitsAlloc(WorkDigits(count));
    Sse2FromWords(m, m->n, n);
    DigitUp(m->nUp, m->n, count);
    const BignumWord low = n[len - 1];
    BignumWord y = low;  // its own inverse modulo 8; each step doubles the right bits
    for (int i = 0; i < 4; ++i) y *= 2 - low * y;
    m->n0 = 0u - y;
    // R'' = R 2^s: one = R 2^s mod n and into = R 2^(2 s) mod n by doublings.
    Sse2FromWords(m, m->oneR, one);
    const int32_t s = kSse2DigitBits * count - 32 * len;
    for (int32_t j = 0; j < count; ++j) m->one[j] = m->oneR[j];
    for (int32_t i = 0; i < s; ++i) DoubleOnce(m, m->one);
    for (int32_t j = 0; j < count; ++j) m->into[j] = m->one[j];
    for (int32_t i = 0; i < s; ++i) DoubleOnce(m, m->into);
}

void MontgomerySse2Release(MontgomerySse2* m) {
    const int32_t count = m->count;
    Sse2DigitsRelease(m->work, WorkDigits(count));
    Sse2DigitsRelease(m->one, count);
    Sse2DigitsRelease(m->into, count);
    Sse2DigitsRelease(m->oneR, count);
    Sse2DigitsRelease(m->n, 2 * (count + kSse2Pad));
    m->work = m->one = m->into = m->oneR = m->nUp = m->n = nullptr;
    m->n0 = 0;
}

// The lengths compiled at a fixed L: 1024-, 1536- and 2048-bit moduli
// (RSA-2048's, -3072's and -4096's halves, DSA's p).
#define KEYFERRY_SSE2_LENGTHS(call)   \
    switch (m->count) {               \
        case 38: return call<38>(m, out, a, b); \
        case 56: return call<56>(m, out, a, b); \
        case 74: return call<74>(m, out, a, b); \
        default: return call<0>(m, out, a, b);  \
    }

KEYFERRY_SSE2_ENTRY void Sse2Multiply(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b) {
    KEYFERRY_SSE2_LENGTHS(Multiply)
}

#if defined(__i386__)
#define KEYFERRY_AVX2_ENTRY __attribute__((target("avx2"), force_align_arg_pointer))
#else
#define KEYFERRY_AVX2_ENTRY __attribute__((target("avx2")))
#endif

template <int kFixed>
KEYFERRY_AVX2_INLINE void Multiply4(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b) {
    const int32_t count = kFixed > 0 ? kFixed : m->count;
    Sse2Digit* t = m->work;
    Sse2Digit* spare = t + 2 * count + kSse2Pad;
    if (a == b) {
        SquareColumns4(t, a, spare, spare + count + kSse2Pad, count);
    } else {
        DigitUp(spare, b, count);
        ProductColumns4(t, a, b, spare, count);
    }
    ReduceColumns4<kFixed>(m, out, t);
}

KEYFERRY_AVX2_ENTRY void Avx2Multiply(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b) {
    KEYFERRY_SSE2_LENGTHS(Multiply4)
}

KEYFERRY_SSE2_ENTRY void Sse2PowSecret(MontgomerySse2* m, BignumWord* out, const BignumWord* a, const BignumWord* e,
                                       int window) {
    const int32_t count = m->count;
    const int32_t stride = count + kSse2Pad;
    const int entries = 1 << window;
    // Entry i = a^i in R'' form; then one more for the entry taken and one
    // for the running power.
    const int32_t tableDigits = (entries + 2) * stride;
    Sse2Digit* table = Sse2DigitsAlloc(tableDigits);
    Sse2Digit* taken = table + entries * stride;
    Sse2Digit* x = taken + stride;
    for (int32_t j = 0; j < count; ++j) table[j] = m->one[j];
    Sse2Digit* base = table + stride;
    Sse2FromWords(m, base, a);
    m->multiply(m, base, base, m->into);  // a R R'' R^-1... = the same value in R'' form
    for (int i = 2; i < entries; ++i) {
        Sse2Digit* entry = table + i * stride;
        if (i % 2 == 0) {
            const Sse2Digit* half = table + (i / 2) * stride;
            m->multiply(m, entry, half, half);
        } else {
            m->multiply(m, entry, entry - stride, base);
        }
    }

    int32_t windows = 0;  // ceil(32 Le / window), without a division
    for (int32_t bits = 32 * static_cast<int32_t>(e[0]); bits > 0; bits -= window) ++windows;
    for (int32_t j = 0; j < count; ++j) x[j] = m->one[j];  // e of no words: 1
    for (int32_t w = windows - 1; w >= 0; --w) {
        TakeEntry(taken, table, entries, stride, BignumBitsAt(e, w * window, window));
        if (w == windows - 1) {  // the first window: nothing to square yet
            for (int32_t j = 0; j < count; ++j) x[j] = taken[j];
            continue;
        }
        for (int s = 0; s < window; ++s) m->multiply(m, x, x, x);
        m->multiply(m, x, x, taken);
    }
    m->multiply(m, x, x, m->oneR);  // back to R form, below 2 n
    Carry(m, x);
    Sse2ReduceOnce(m, x);
    Sse2ToWords(m, out, x);
    Sse2DigitsRelease(table, tableDigits);
}

KEYFERRY_SSE2_ENTRY void Sse2PowPublic(MontgomerySse2* m, BignumWord* out, const BignumWord* a, const BignumWord* e) {
    const int32_t count = m->count;
    const int32_t stride = count + kSse2Pad;
    Sse2Digit* base = Sse2DigitsAlloc(2 * stride);
    Sse2Digit* x = base + stride;
    Sse2FromWords(m, base, a);
    m->multiply(m, base, base, m->into);
    for (int32_t j = 0; j < count; ++j) x[j] = m->one[j];
    for (int32_t bit = BignumBitLength(e) - 1; bit >= 0; --bit) {
        m->multiply(m, x, x, x);
        if (e[bit / 32 + 1] >> (bit % 32) & 1) m->multiply(m, x, x, base);
    }
    m->multiply(m, x, x, m->oneR);
    Carry(m, x);
    Sse2ReduceOnce(m, x);
    Sse2ToWords(m, out, x);
    Sse2DigitsRelease(base, 2 * stride);
}

#endif
