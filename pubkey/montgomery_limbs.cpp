// 64-bit Montgomery arithmetic: product scanning with the reduction in the
// same columns, every choice a mask. The common lengths (the halves of
// RSA-1024, -2048, -3072 and -4096, DSA's p) are compiled at a fixed L, so
// that the compiler unrolls the columns; others run at the length given.
#include "pubkey/montgomery_limbs.h"

#if defined(KEYFERRY_MONTGOMERY_LIMBS)

#include "framework/base/memory.h"
#include "pubkey/bignum_form.h"

namespace {

typedef unsigned __int128 Wide;

// Hides x from the optimiser, so that a mask stays a mask.
inline MontgomeryLimb Opaque(MontgomeryLimb x) {
    __asm__("" : "+r"(x));
    return x;
}

// The length: fixed at compile time when kFixed > 0, else the one given.
template <int kFixed>
inline int32_t Count(const MontgomeryLimbs* m) {
    return kFixed > 0 ? kFixed : m->count;
}

// A three-limb accumulator (c2 c1 c0) for the column sums.
struct Column {
    MontgomeryLimb c0, c1, c2;
};

// s += a b.
__attribute__((always_inline)) inline void MulAdd(Column& s, MontgomeryLimb a, MontgomeryLimb b) {
#if defined(__x86_64__)
    // mul, then the product into the column with one carry chain: GCC's
    // own code for the 128-bit sum tests the carry out of it apart.
    MontgomeryLimb high;
    __asm__("mulq %[b]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(s.c0), [c1] "+r"(s.c1), [c2] "+r"(s.c2), "+a"(a), "=d"(high)
            : [b] "rm"(b)
            : "cc");
#else
    const Wide p = static_cast<Wide>(a) * b;
    const Wide t = ((static_cast<Wide>(s.c1) << 64) | s.c0) + p;
    s.c2 += static_cast<MontgomeryLimb>(t < p);
    s.c0 = static_cast<MontgomeryLimb>(t);
    s.c1 = static_cast<MontgomeryLimb>(t >> 64);
#endif
}

// The column's low limb out: s >>= 64.
inline MontgomeryLimb Shift(Column& s) {
    const MontgomeryLimb low = s.c0;
    s.c0 = s.c1;
    s.c1 = s.c2;
    s.c2 = 0;
    return low;
}

// Column k of the reduction: the terms u[i] n[k - i] of the limbs u chosen
// so far; below L the column then picks u[k] to clear its low limb (it is
// dropped), from L on the low limb is result limb k - L.
template <int kFixed>
inline void ReduceColumn(const MontgomeryLimbs* m, Column& s, MontgomeryLimb* u, MontgomeryLimb* t, int32_t k) {
    const int32_t l = Count<kFixed>(m);
    const MontgomeryLimb* n = m->n;
    if (k < l) {
#pragma GCC unroll 32
        for (int32_t i = 0; i < k; ++i) MulAdd(s, u[i], n[k - i]);
        u[k] = s.c0 * m->n0;
        MulAdd(s, u[k], n[0]);
        Shift(s);
    } else {
#pragma GCC unroll 32
        for (int32_t i = k - l + 1; i < l; ++i) MulAdd(s, u[i], n[k - i]);
        t[k - l] = Shift(s);
    }
}

// out = t - n when `over` is set or t >= n, else t (t below 2n, over its
// carry out of L limbs); by mask. d is L limbs of room.
template <int kFixed>
inline void FinalSubtract(const MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* t, MontgomeryLimb over,
                          MontgomeryLimb* d) {
    const int32_t l = Count<kFixed>(m);
    const MontgomeryLimb* n = m->n;
    MontgomeryLimb borrow = 0;
    for (int32_t j = 0; j < l; ++j) {
        const Wide x = static_cast<Wide>(t[j]) - n[j] - borrow;
        d[j] = static_cast<MontgomeryLimb>(x);
        borrow = static_cast<MontgomeryLimb>(x >> 64) & 1u;
    }
    const MontgomeryLimb take = Opaque(0u - (over | (borrow ^ 1u)));
    for (int32_t j = 0; j < l; ++j) out[j] = (d[j] & take) | (t[j] & ~take);
}

// out = a b R^-1 mod n by columns (product scanning): column k sums every
// a[i] b[k - i] and the reduction's u[i] n[k - i] in three registers, so
// that nothing but the result and the u limbs goes to memory. At a fixed L
// the columns are unrolled into straight-line code (the pragmas): without
// loop counters and bounds the RSA-2048 signature took 1.37 times as long.
template <int kFixed>
inline void Product(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b) {
    const int32_t l = Count<kFixed>(m);
    MontgomeryLimb* u = m->work;
    MontgomeryLimb* t = m->work + l;
    Column s = {0, 0, 0};
#pragma GCC unroll 32
    for (int32_t k = 0; k < 2 * l - 1; ++k) {
        const int32_t low = k < l ? 0 : k - l + 1;
        const int32_t high = k < l ? k : l - 1;
#pragma GCC unroll 32
        for (int32_t i = low; i <= high; ++i) MulAdd(s, a[i], b[k - i]);
        ReduceColumn<kFixed>(m, s, u, t, k);
    }
    t[l - 1] = Shift(s);
    FinalSubtract<kFixed>(m, out, t, s.c0, u);
}

// The same for a^2: a column's cross products a[i] a[k - i] (i < k - i)
// once, in a column of their own, doubled, then the square of a[k / 2].
template <int kFixed>
inline void Square(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a) {
    const int32_t l = Count<kFixed>(m);
    MontgomeryLimb* u = m->work;
    MontgomeryLimb* t = m->work + l;
    Column s = {0, 0, 0};
#pragma GCC unroll 32
    for (int32_t k = 0; k < 2 * l - 1; ++k) {
        const int32_t low = k < l ? 0 : k - l + 1;
        Column d = {0, 0, 0};
#pragma GCC unroll 32
        for (int32_t i = low; i < k - i; ++i) MulAdd(d, a[i], a[k - i]);
        d.c2 = (d.c2 << 1) | (d.c1 >> 63);
        d.c1 = (d.c1 << 1) | (d.c0 >> 63);
        d.c0 <<= 1;
        Wide x = static_cast<Wide>(s.c0) + d.c0;
        s.c0 = static_cast<MontgomeryLimb>(x);
        x = (x >> 64) + s.c1 + d.c1;
        s.c1 = static_cast<MontgomeryLimb>(x);
        s.c2 += d.c2 + static_cast<MontgomeryLimb>(x >> 64);
        if (k % 2 == 0) MulAdd(s, a[k / 2], a[k / 2]);  // k is public
        ReduceColumn<kFixed>(m, s, u, t, k);
    }
    t[l - 1] = Shift(s);
    FinalSubtract<kFixed>(m, out, t, s.c0, u);
}

template <int kFixed>
inline void Multiply(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b) {
    if (a == b) {
        Square<kFixed>(m, out, a);
    } else {
        Product<kFixed>(m, out, a, b);
    }
}

// taken = the table's entry `digit` (entries of L limbs), reading every
// entry: each is masked in, the one wanted with all ones, the others with
// zero. Two limbs at a time (SSE2, the x86-64 baseline), through
// restrict-qualified pointers so that the compiler may keep them in vector
// registers.
template <int kFixed>
inline void TakeEntry(MontgomeryLimb* __restrict taken, const MontgomeryLimb* __restrict table, int entries,
                      MontgomeryLimb digit, int32_t len) {
    const int32_t l = kFixed > 0 ? kFixed : len;
    for (int32_t j = 0; j < l; ++j) taken[j] = 0;
    for (int i = 0; i < entries; ++i) {
        // All ones when i = digit: (x | -x) has its top bit set exactly
        // when x != 0.
        const MontgomeryLimb x = static_cast<MontgomeryLimb>(i) ^ digit;
        const MontgomeryLimb take = Opaque(((x | (0u - x)) >> 63) - 1u);
        const MontgomeryLimb* entry = table + i * l;
        for (int32_t j = 0; j < l; ++j) taken[j] |= entry[j] & take;
    }
}

template <int kFixed>
void PowSecret(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
               const BignumWord* e, int window) {
    const int32_t l = Count<kFixed>(m);
    const int32_t exponentWords = static_cast<int32_t>(e[0]);
    const int entries = 1 << window;
    // Entry i = a^i in form, L limbs each; then L more for the entry taken.
    const int32_t tableLimbs = (entries + 1) * l;
    MontgomeryLimb* table = LimbsAlloc(tableLimbs);
    MontgomeryLimb* taken = table + entries * l;
    for (int32_t j = 0; j < l; ++j) {
        table[j] = one[j];
        table[l + j] = a[j];
    }
    for (int i = 2; i < entries; ++i) {
        MontgomeryLimb* entry = table + i * l;
        if (i % 2 == 0) {
            const MontgomeryLimb* half = table + (i / 2) * l;
            Multiply<kFixed>(m, entry, half, half);
        } else {
            Multiply<kFixed>(m, entry, entry - l, table + l);
        }
    }

    const int32_t bits = 32 * exponentWords;
    const int32_t windows = (bits + window - 1) / window;
    for (int32_t j = 0; j < l; ++j) out[j] = one[j];  // e of no words: 1
    for (int32_t w = windows - 1; w >= 0; --w) {
        TakeEntry<kFixed>(taken, table, entries, BignumBitsAt(e, w * window, window), l);
        if (w == windows - 1) {  // the first window: nothing to square yet
            for (int32_t j = 0; j < l; ++j) out[j] = taken[j];
            continue;
        }
        for (int s = 0; s < window; ++s) Multiply<kFixed>(m, out, out, out);
        Multiply<kFixed>(m, out, out, taken);
    }
    LimbsRelease(table, tableLimbs);
}

template <int kFixed>
void PowPublic(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
               const BignumWord* e) {
    const int32_t l = Count<kFixed>(m);
    MontgomeryLimb* base = LimbsAlloc(l);  // a may alias out
    for (int32_t j = 0; j < l; ++j) {
        base[j] = a[j];
        out[j] = one[j];
    }
    for (int32_t bit = BignumBitLength(e) - 1; bit >= 0; --bit) {
        Multiply<kFixed>(m, out, out, out);
        if (e[bit / 32 + 1] >> (bit % 32) & 1) Multiply<kFixed>(m, out, out, base);
    }
    LimbsRelease(base, l);
}

}  // namespace

int32_t MontgomeryLimbsWork(int32_t count) { return 2 * count; }  // u and t

MontgomeryLimb* LimbsAlloc(int32_t count) {
    const uint32_t n = static_cast<uint32_t>(count > 0 ? count : 1);
    MontgomeryLimb* p = AllocArrayOf<MontgomeryLimb>(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = 0;
    return p;
}

void LimbsRelease(MontgomeryLimb* limbs, int32_t count) {
    if (limbs == nullptr) return;
    WipeMemory(limbs, static_cast<size_t>(count > 0 ? count : 1) * sizeof(MontgomeryLimb));
    FreeMemory(limbs);
}

void LimbsFromWords(MontgomeryLimb* limbs, const BignumWord* words, int32_t len) {
    const int32_t count = (len + 1) / 2;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t low = len - 1 - 2 * k;  // index of the less significant word
        const MontgomeryLimb hi = low >= 1 ? words[low - 1] : 0;
        limbs[k] = (hi << 32) | words[low];
    }
}

void LimbsToWords(BignumWord* words, const MontgomeryLimb* limbs, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int32_t weight = len - 1 - i;  // word weight, 0 least significant
        words[i] = static_cast<BignumWord>(limbs[weight / 2] >> (32 * (weight % 2)));
    }
}

void MontgomeryLimbsInit(MontgomeryLimbs* m, const BignumWord* n, int32_t len) {
    const int32_t count = (len + 1) / 2;
    m->count = count;
    m->n = LimbsAlloc(count);
    m->work = LimbsAlloc(MontgomeryLimbsWork(count));
    LimbsFromWords(m->n, n, len);
    // An odd n0 is its own inverse modulo 8; each step of y (2 - n0 y)
    // doubles the bits that are right: 3, 6, 12, 24, 48, 96 >= 64.
    const MontgomeryLimb n0 = m->n[0];
    MontgomeryLimb y = n0;
    for (int i = 0; i < 5; ++i) y *= 2 - n0 * y;
    m->n0 = 0 - y;
}

void MontgomeryLimbsRelease(MontgomeryLimbs* m) {
    LimbsRelease(m->work, MontgomeryLimbsWork(m->count));
    LimbsRelease(m->n, m->count);
    m->work = m->n = nullptr;
    m->n0 = 0;
}

void LimbsMultiply(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b) {
    switch (m->count) {
        case 16: return Multiply<16>(m, out, a, b);
        case 32: return Multiply<32>(m, out, a, b);
        default: return Multiply<0>(m, out, a, b);
    }
}

void LimbsPowSecret(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e, int window) {
    switch (m->count) {
        case 8: return PowSecret<8>(m, out, a, one, e, window);
        case 16: return PowSecret<16>(m, out, a, one, e, window);
        case 24: return PowSecret<24>(m, out, a, one, e, window);
        case 32: return PowSecret<32>(m, out, a, one, e, window);
        default: return PowSecret<0>(m, out, a, one, e, window);
    }
}

void LimbsPowPublic(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e) {
    switch (m->count) {
        case 16: return PowPublic<16>(m, out, a, one, e);
        case 32: return PowPublic<32>(m, out, a, one, e);
        default: return PowPublic<0>(m, out, a, one, e);
    }
}

#endif
