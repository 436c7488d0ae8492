// Schoolbook multiplication up to kKaratsubaThreshold words, Karatsuba above.
// Arrays are most significant word first: word i of an n-word array has
// weight 2^(32 (n - 1 - i)).
#include "words.h"

namespace {

// The multiply-accumulate kernels. Each row keeps its carry in a 32-bit
// word: ai * bj + cj + carry <= 2^64 - 1, so the high half always fits.
// Rows are unrolled by four; arrays are most significant word first, so a
// row runs from index n - 1 down to 0.
//
// One step, *c = low word of ai * bj + *c + carry, carry = high word. On
// x86-64 the sum in a 64-bit register is shortest. On i686 a 64-bit sum
// makes the compiler widen every term into a register pair and spill the
// row's pointers; adding into the two 32-bit halves, with each half-word
// carry written as a comparison, compiles to add/adc with the carry kept in
// one register.
#if defined(__i386__)
#define KF_STEP(addend)                                                              \
    {                                                                                \
        const uint64_t p = static_cast<uint64_t>(ai) * b[k];                        \
        BignumWord lo = static_cast<BignumWord>(p);                                  \
        BignumWord hi = static_cast<BignumWord>(p >> 32);                            \
        const BignumWord add = (addend);                                             \
        lo += add;                                                                   \
        hi += lo < add;                                                              \
        lo += carry;                                                                 \
        hi += lo < carry;                                                            \
        c[k] = lo;                                                                   \
        carry = hi;                                                                  \
    }
using RowCarry = BignumWord;
#else
// The carry stays a 64-bit value below 2^32: the shift leaves it ready for
// the next sum, with no zero-extension on the carry's path.
#define KF_STEP(addend)                                                              \
    {                                                                                \
        carry += static_cast<uint64_t>(ai) * b[k] + (addend);                        \
        c[k] = static_cast<BignumWord>(carry);                                       \
        carry >>= 32;                                                                \
    }
using RowCarry = uint64_t;
#endif
#define KF_MAC(index)              \
    {                              \
        const int32_t k = (index); \
        KF_STEP(c[k])              \
    }
#define KF_MUL(index)              \
    {                              \
        const int32_t k = (index); \
        KF_STEP(0u)                \
    }

// c (n words) += ai * b (n words); returns the carry out of c[0].
inline BignumWord MulAddRow(BignumWord* c, const BignumWord* b, int32_t n, BignumWord ai) {
    RowCarry carry = 0;
    int32_t j = n;
    for (; j >= 8; j -= 8) {
        KF_MAC(j - 1)
        KF_MAC(j - 2)
        KF_MAC(j - 3)
        KF_MAC(j - 4)
        KF_MAC(j - 5)
        KF_MAC(j - 6)
        KF_MAC(j - 7)
        KF_MAC(j - 8)
    }
    if (j >= 4) {
        KF_MAC(j - 1)
        KF_MAC(j - 2)
        KF_MAC(j - 3)
        KF_MAC(j - 4)
        j -= 4;
    }
    for (; j > 0; --j) KF_MAC(j - 1)
    return static_cast<BignumWord>(carry);
}

// c (n words) = ai * b (n words); returns the high word of the product.
inline BignumWord MulRow(BignumWord* c, const BignumWord* b, int32_t n, BignumWord ai) {
    RowCarry carry = 0;
    int32_t j = n;
    for (; j >= 8; j -= 8) {
        KF_MUL(j - 1)
        KF_MUL(j - 2)
        KF_MUL(j - 3)
        KF_MUL(j - 4)
        KF_MUL(j - 5)
        KF_MUL(j - 6)
        KF_MUL(j - 7)
        KF_MUL(j - 8)
    }
    if (j >= 4) {
        KF_MUL(j - 1)
        KF_MUL(j - 2)
        KF_MUL(j - 3)
        KF_MUL(j - 4)
        j -= 4;
    }
    for (; j > 0; --j) KF_MUL(j - 1)
    return static_cast<BignumWord>(carry);
}

#undef KF_MAC
#undef KF_MUL
#undef KF_STEP

// Row i of the product (a[i] times b) lands on c[i .. i + n]; the first row
// written (the least significant, i = n - 1) fills c[n - 1 .. 2n - 1], and
// every later row adds into words already written and sets the one above.
// With a of la words and b of lb words, row i lands on c[i .. i + lb].
void SchoolbookRows(BignumWord* c, const BignumWord* a, int32_t la, const BignumWord* b, int32_t lb) {
    if (la == 0) return;
    c[la - 1] = MulRow(c + la, b, lb, a[la - 1]);
    for (int32_t i = la - 2; i >= 0; --i) c[i] = MulAddRow(c + i + 1, b, lb, a[i]);
}

void SchoolbookMultiply(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    SchoolbookRows(c, a, n, b, n);
}

// The same number as SchoolbookMultiply(c, a, a, n), with each cross product
// a[i] a[j] (i != j) computed once: the triangle of cross products, doubled,
// plus the squares of the words.
void SchoolbookSquare(BignumWord* c, const BignumWord* a, int32_t n) {
    if (n == 0) return;
    // Cross products a[i] a[j], j > i (a[j] less significant): row i adds
    // a[i] * a[i+1 .. n-1] at c[2i + 2 .. i + n], carry into c[2i + 1].
    for (int32_t k = 0; k < 2 * n; ++k) c[k] = 0;
    for (int32_t i = n - 2; i >= 0; --i) {
        const int32_t len = n - 1 - i;  // words a[i+1 .. n-1]
        c[2 * i + 1] = MulAddRow(c + 2 * i + 2, a + i + 1, len, a[i]);
    }
    // Double the cross products and add the squares, from the least
    // significant end: a[i]^2 sits at c[2i .. 2i + 1].
    BignumWord shiftIn = 0;  // bit moving up from the word below
    BignumWord carry = 0;    // carry of the addition
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint64_t sq = static_cast<uint64_t>(a[i]) * a[i];
        const BignumWord lo = c[2 * i + 1];
        const BignumWord hi = c[2 * i];
        const BignumWord dlo = (lo << 1) | shiftIn;
        const BignumWord dhi = (hi << 1) | (lo >> 31);
        shiftIn = hi >> 31;
        uint64_t t = static_cast<uint64_t>(dlo) + static_cast<BignumWord>(sq) + carry;
        c[2 * i + 1] = static_cast<BignumWord>(t);
        t = (t >> 32) + dhi + static_cast<BignumWord>(sq >> 32);
        c[2 * i] = static_cast<BignumWord>(t);
        carry = static_cast<BignumWord>(t >> 32);
    }
    // The square fits 2n words: shiftIn and carry end at zero.
}

// The n least significant result words only; carries out of the top drop.
// Row i adds a[i] * b[n-1-i .. n-1] into c[0 .. i].
void SchoolbookMultiplyLow(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    if (n == 0) return;
    MulRow(c, b, n, a[n - 1]);
    for (int32_t i = n - 2; i >= 0; --i) MulAddRow(c, b + (n - 1 - i), i + 1, a[i]);
}

// s (mid = bot + 1 words) = hi (top words) + lo (bot words), top <= bot.
void AddHalves(BignumWord* s, const BignumWord* hi, int32_t top, const BignumWord* lo,
               int32_t bot) {
    uint64_t carry = 0;
    for (int32_t k = 0; k < bot; ++k) {  // k: weight index, 0 least significant
        carry += lo[bot - 1 - k];
        if (k < top) carry += hi[top - 1 - k];
        s[bot - k] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    s[0] = static_cast<BignumWord>(carry);
}

}  // namespace

void WordsMultiplyRows(BignumWord* c, const BignumWord* a, int32_t la, const BignumWord* b, int32_t lb) {
    if (lb == 0) {
        for (int32_t k = 0; k < la; ++k) c[k] = 0;
        return;
    }
    SchoolbookRows(c, a, la, b, lb);
}

int32_t KaratsubaScratchWords(int32_t n) {
    int32_t total = 0;
    int32_t k = n;
    while (k > kKaratsubaThreshold) {
        k = k - k / 2 + 1;
        total += 4 * k;
    }
    return total;
}

void WordsMultiply(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n,
                   BignumWord* scratch) {
    if (n <= kKaratsubaThreshold) {
        if (a == b) {
            SchoolbookSquare(c, a, n);
        } else {
            SchoolbookMultiply(c, a, b, n);
        }
        return;
    }
    // a = a1 D + a0, b = b1 D + b0 with D = 2^(32 bot); a1 is a[0..top-1].
    const int32_t top = n / 2;
    const int32_t bot = n - top;
    const int32_t mid = bot + 1;
    BignumWord* deeper = scratch + 4 * mid;

    WordsMultiply(c, a, b, top, scratch);                          // c[0..2top-1] = a1 b1
    WordsMultiply(c + 2 * top, a + top, b + top, bot, scratch);  // c[2top..] = a0 b0

    // (a1 + a0)(b1 + b0) in scratch[2mid..4mid-1].
    // A square stays a square at every level: both sums are one array.
    BignumWord* sa = scratch;
    BignumWord* sb = scratch + mid;
    BignumWord* p = scratch + 2 * mid;
    AddHalves(sa, a, top, a + top, bot);
    if (a == b) {
        sb = sa;
    } else {
        AddHalves(sb, b, top, b + top, bot);
    }
    WordsMultiply(p, sa, sb, mid, deeper);

    // s = a1 b1 + a0 b0 as a 2mid-word number, over the spent sums.
    BignumWord* s = scratch;
    uint64_t carry = 0;
    for (int32_t k = 0; k < 2 * mid; ++k) {
        if (k < 2 * bot) carry += c[2 * n - 1 - k];
        if (k < 2 * top) carry += c[2 * top - 1 - k];
        s[2 * mid - 1 - k] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    // p = a1 b0 + a0 b1 >= 0.
    WordsSubtract(p, p, s, 2 * mid);

    // c += p * D. Weights of p at or above 2n - bot are zero: the sum fits.
    carry = 0;
    int32_t k = 0;
    for (; k < 2 * mid && bot + k < 2 * n; ++k) {
        BignumWord* w = &c[2 * n - 1 - bot - k];
        carry += static_cast<uint64_t>(*w) + p[2 * mid - 1 - k];
        *w = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    for (; carry != 0 && bot + k < 2 * n; ++k) {
        BignumWord* w = &c[2 * n - 1 - bot - k];
        carry += *w;
        *w = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
}

void WordsMultiplyLow(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n,
                      BignumWord* scratch) {
    if (n <= kKaratsubaThreshold) {
        SchoolbookMultiplyLow(c, a, b, n);
        return;
    }
    const int32_t top = n / 2;
    const int32_t bot = n - top;
    const int32_t mid = bot + 1;
    BignumWord* deeper = scratch + 4 * mid;
    BignumWord* low = scratch;              // a0 b0, 2bot words
    BignumWord* cross = scratch + 2 * bot;  // top words; 2bot + top <= 4mid

    WordsMultiply(low, a + top, b + top, bot, deeper);
    // The low top words of a1 * b0 and a0 * b1; the low top words of a0 and
    // b0 are the arrays' last top words, starting at index bot.
    WordsMultiplyLow(c, a, b + bot, top, deeper);
    WordsMultiplyLow(cross, a + bot, b, top, deeper);

    for (int32_t i = 0; i < bot; ++i) c[top + i] = low[bot + i];
    WordsAdd(c, c, cross, top);
    WordsAdd(c, c, low + (bot - top), top);
}
