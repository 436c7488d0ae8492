// Schoolbook multiplication up to kKaratsubaThreshold words, Karatsuba above.
// Arrays are most significant word first: word i of an n-word array has
// weight 2^(32 (n - 1 - i)).
#include "pubkey/words.h"

namespace {

// The multiply-accumulate kernels. A step is
//   word = low half of a * b + add + carry, carry = high half,
// and a * b + add + carry <= 2^64 - 1, so the high half always fits a word.
// Arrays are most significant word first: a row runs from index n - 1 down.
//
// On x86-64 the carry is a 64-bit value below 2^32: the sum stays in one
// register and the shift leaves the carry ready for the next step, with no
// zero-extension on its path; two rows share each pass (MulAdd2Rows), which
// gives two independent carry chains. On i686, whatever form the C++ takes,
// GCC widens the 64-bit sum into register pairs and stores and reloads the
// product around the additions (10 to 13 instructions a step, the row's
// pointers spilled); the step is therefore written as the five instructions
// it needs (mul, then add/adc twice), leaving the registers to the
// compiler, and rows are taken one at a time, which fits the seven
// registers without spilling.
#if defined(__GNUC__) && defined(__i386__)
constexpr bool kTwoRowsPerPass = false;
using RowCarry = BignumWord;
__attribute__((always_inline)) inline BignumWord Step(BignumWord a, BignumWord b, BignumWord add,
                                                      RowCarry& carry) {
    BignumWord lo, hi;
    __asm__("mull %[b]\n\t"
            "addl %[add], %%eax\n\t"
            "adcl $0, %%edx\n\t"
            "addl %[carry], %%eax\n\t"
            "adcl $0, %%edx"
            : "=&a"(lo), "=&d"(hi)
            : "0"(a), [b] "rm"(b), [add] "rm"(add), [carry] "rm"(carry)
            : "cc");
    carry = hi;
    return lo;
}
#else
constexpr bool kTwoRowsPerPass = true;
using RowCarry = uint64_t;
__attribute__((always_inline)) inline BignumWord Step(BignumWord a, BignumWord b, BignumWord add,
                                                      RowCarry& carry) {
    uint64_t t = static_cast<uint64_t>(a) * b + add;
    __asm__("" : "+r"(t));
    carry += t;
    const BignumWord lo = static_cast<BignumWord>(carry);
    carry >>= 32;
    return lo;
}
#endif

// kStraight: a row of up to kKaratsubaThreshold words runs as straight-line
// code entered at the row's length (a switch that falls through one case
// per word): no loop counter, index update or exit test per step, and one
// jump per row, well predicted while the rows keep one length (full
// products). Rows of changing length (the triangles of the square and the
// low half) mispredict that jump on every row and take the loop instead, as
// do rows longer than the threshold (one operand of WordsMultiplyRows may
// be long). KF_ROW_ADDEND(k), defined with Row, is the word added at step k.
#define KF_ROW_CASE(k) \
    case (k) + 1:      \
        c[k] = Step(ai, b[k], KF_ROW_ADDEND(k), carry); [[fallthrough]];
#define KF_ROW_CASES10(t)                                                                           \
    KF_ROW_CASE(t##9) KF_ROW_CASE(t##8) KF_ROW_CASE(t##7) KF_ROW_CASE(t##6) KF_ROW_CASE(t##5)       \
    KF_ROW_CASE(t##4) KF_ROW_CASE(t##3) KF_ROW_CASE(t##2) KF_ROW_CASE(t##1) KF_ROW_CASE(t##0)
#define KF_ROW_CASES50 KF_ROW_CASES10(4) KF_ROW_CASES10(3) KF_ROW_CASES10(2) KF_ROW_CASES10(1) KF_ROW_CASES10()
static_assert(kKaratsubaThreshold == 50, "the straight-line rows cover the schoolbook lengths");

// One row of a product: c (n words) = ai * b (n words), the product alone
// (kProductRow) or added to c's own words (kAddRow). Returns the carry out
// of c[0]: for a product row, its high word. The kind is a constant, so
// each compiles to its own steps. (The callers name Row directly: a small
// wrapper per kind changes how GCC splits and inlines it, and slows the
// short products down.)
enum RowKind { kProductRow, kAddRow };
#define KF_ROW_ADDEND(k) (kKind == kAddRow ? c[k] : 0)
template <RowKind kKind, bool kStraight = true>
inline BignumWord Row(BignumWord* c, const BignumWord* b, int32_t n, BignumWord ai) {
    RowCarry carry = 0;
    if (kStraight && n <= kKaratsubaThreshold) {
        switch (n) {
            KF_ROW_CASES50
            default:
                break;
        }
        return static_cast<BignumWord>(carry);
    }
    int32_t j = n;
    for (; j >= 4; j -= 4) {
        c[j - 1] = Step(ai, b[j - 1], KF_ROW_ADDEND(j - 1), carry);
        c[j - 2] = Step(ai, b[j - 2], KF_ROW_ADDEND(j - 2), carry);
        c[j - 3] = Step(ai, b[j - 3], KF_ROW_ADDEND(j - 3), carry);
        c[j - 4] = Step(ai, b[j - 4], KF_ROW_ADDEND(j - 4), carry);
    }
    for (; j > 0; --j) c[j - 1] = Step(ai, b[j - 1], KF_ROW_ADDEND(j - 1), carry);
    return static_cast<BignumWord>(carry);
}

#undef KF_ROW_ADDEND
#undef KF_ROW_CASES50
#undef KF_ROW_CASES10
#undef KF_ROW_CASE

// Two rows in one pass over b (n >= 1 words): q[0 .. n-1] += a0 * b and,
// one word more significant, q[-1 .. n-2] += a1 * b, with q[-1] and q[-2]
// written (not added to) as the top words. The two carries form two
// independent chains, and each word of q is loaded and stored once for both
// rows: the word row a1 produces for q[k] is handed to row a0 in a register.
// kLow: only q[0 .. n-1] is kept; what would go to q[-1] and q[-2] drops.
template <bool kLow>
inline void MulAdd2Rows(BignumWord* q, const BignumWord* b, int32_t n, BignumWord a0, BignumWord a1) {
    RowCarry c0 = 0, c1 = 0;
    BignumWord pending = q[n - 1];  // q[k] with row a1's part added, for row a0
    int32_t k = n - 1;
    for (; k >= 2; k -= 2) {
        const BignumWord next = Step(a1, b[k], q[k - 1], c1);
        q[k] = Step(a0, b[k], pending, c0);
        pending = Step(a1, b[k - 1], q[k - 2], c1);
        q[k - 1] = Step(a0, b[k - 1], next, c0);
    }
    if (k == 1) {
        const BignumWord next = Step(a1, b[1], q[0], c1);
        q[1] = Step(a0, b[1], pending, c0);
        pending = next;
    }
    if (kLow) {
        q[0] = Step(a0, b[0], pending, c0);
        return;
    }
    const BignumWord top = Step(a1, b[0], 0, c1);  // q[-1] is not written yet
    q[0] = Step(a0, b[0], pending, c0);
    const uint64_t t = static_cast<uint64_t>(top) + c0;
    q[-1] = static_cast<BignumWord>(t);
    q[-2] = static_cast<BignumWord>(c1 + static_cast<BignumWord>(t >> 32));  // the total fits: no carry out
}

// With a of la words and b of lb words (lb >= 1), row i (a[i] times b)
// lands on c[i .. i + lb]. The first row written (the least significant)
// fills c[la - 1 .. la + lb - 1]; every later row adds into words already
// written and sets the one above, two rows per pass.
void SchoolbookRows(BignumWord* c, const BignumWord* a, int32_t la, const BignumWord* b, int32_t lb) {
    if (la == 0) return;
    c[la - 1] = Row<kProductRow>(c + la, b, lb, a[la - 1]);
    int32_t i = la - 2;
    // Rows of one length: straight-line rows are quicker than paired ones.
    if (kTwoRowsPerPass && lb > kKaratsubaThreshold) {
        for (; i >= 1; i -= 2) MulAdd2Rows<false>(c + i + 1, b, lb, a[i], a[i - 1]);
    }
    for (; i >= 0; --i) c[i] = Row<kAddRow>(c + i + 1, b, lb, a[i]);
}

void SchoolbookMultiply(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    SchoolbookRows(c, a, n, b, n);
}

// c (2n words) = 2 c + the squares of a's words, a[i]^2 at c[2i .. 2i + 1]:
// the cross products doubled, plus the diagonal. The total fits 2n words.
#if defined(__GNUC__) && defined(__i386__)
// On i686 the doubling is a pass of its own (each word takes its
// neighbour's top bit, with no chain from word to word) and the squares go
// in with mul and add/adc: the one-pass form below keeps too many values
// for the registers there.
void DoubleAndAddSquares(BignumWord* c, const BignumWord* a, int32_t n) {
    for (int32_t k = 0; k < 2 * n - 1; ++k) c[k] = (c[k] << 1) | (c[k + 1] >> 31);
    c[2 * n - 1] <<= 1;
    BignumWord carry = 0;  // 0 or 1
    for (int32_t i = n - 1; i >= 0; --i) {
        BignumWord lo = c[2 * i + 1], hi = c[2 * i];
        BignumWord x = a[i], unusedHigh;
        __asm__("mull %%eax\n\t"
                "addl %[carry], %%eax\n\t"
                "adcl $0, %%edx\n\t"  // a square is at most 2^64 - 2^33 + 1: no carry out
                "addl %%eax, %[lo]\n\t"
                "adcl %%edx, %[hi]\n\t"
                "movl $0, %[carry]\n\t"
                "adcl $0, %[carry]"
                : [lo] "+rm"(lo), [hi] "+rm"(hi), [carry] "+rm"(carry), "+a"(x), "=d"(unusedHigh)
                :
                : "cc");
        c[2 * i + 1] = lo;
        c[2 * i] = hi;
    }
}
#else
void DoubleAndAddSquares(BignumWord* c, const BignumWord* a, int32_t n) {
    // From the least significant end.
    BignumWord shiftIn = 0;  // bit moving up from the word below
    BignumWord carry = 0;    // carry of the addition, at most 2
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
#endif

// The same number as SchoolbookMultiply(c, a, a, n), with each cross product
// a[i] a[j] (i != j) computed once: the triangle of cross products, doubled,
// plus the squares of the words.
void SchoolbookSquare(BignumWord* c, const BignumWord* a, int32_t n) {
    if (n == 0) return;
    for (int32_t k = 0; k < 2 * n; ++k) c[k] = 0;
    // Cross products a[i] a[j], j > i (a[j] less significant): row i adds
    // a[i] * a[i+1 .. n-1] at c[2i + 2 .. i + n], its carry into c[2i + 1].
    // Row i - 1 is row i's shape plus the one term a[i-1] a[i] at c[2i].
    int32_t i = n - 2;
    if (kTwoRowsPerPass) {
        for (; i >= 1; i -= 2) {
            BignumWord* q = c + 2 * i + 2;
            MulAdd2Rows<false>(q, a + i + 1, n - 1 - i, a[i], a[i - 1]);
            const uint64_t t = static_cast<uint64_t>(a[i - 1]) * a[i] + q[-2];
            q[-2] = static_cast<BignumWord>(t);
            q[-3] = static_cast<BignumWord>(t >> 32);  // c[2i - 1], not written yet
        }
    }
    for (; i >= 0; --i) c[2 * i + 1] = Row<kAddRow, false>(c + 2 * i + 2, a + i + 1, n - 1 - i, a[i]);

    DoubleAndAddSquares(c, a, n);
}

// The n least significant result words only; carries out of the top drop.
// Row i adds a[i] * b[n-1-i .. n-1] into c[0 .. i]; row i - 1 is row i's
// shape one word up, with its top term dropped.
void SchoolbookMultiplyLow(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    if (n == 0) return;
    Row<kProductRow>(c, b, n, a[n - 1]);
    int32_t i = n - 2;
    if (kTwoRowsPerPass) {
        for (; i >= 1; i -= 2) MulAdd2Rows<true>(c, b + (n - 1 - i), i + 1, a[i], a[i - 1]);
    }
    for (; i >= 0; --i) Row<kAddRow, false>(c, b + (n - 1 - i), i + 1, a[i]);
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
    if (la == 0 || lb == 0) {  // no rows, or rows of no words: the product is zero
        for (int32_t k = 0; k < la + lb; ++k) c[k] = 0;
        return;
    }
    SchoolbookRows(c, a, la, b, lb);
}

BignumWord WordsMultiplyAdd(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    // Row i adds a[i] * b into c[i + 1 .. i + n]; its carry and the bit that
    // overflowed the word below go into c[i], leaving at most one bit over.
    uint64_t over = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint64_t s = static_cast<uint64_t>(Row<kAddRow>(c + i + 1, b, n, a[i])) + c[i] + over;
        c[i] = static_cast<BignumWord>(s);
        over = s >> 32;
    }
    return static_cast<BignumWord>(over);
}

BignumWord WordsMontgomeryRows(BignumWord* x, const BignumWord* n, BignumWord n0inv, int32_t len) {
    // As WordsMultiplyAdd, with row i's multiplier taken from the word the
    // row must clear: x[i + len], the least significant word of its window,
    // already holds everything the rows below added to it.
    uint64_t over = 0;
    for (int32_t i = len - 1; i >= 0; --i) {
        const BignumWord u = x[i + len] * n0inv;
        const uint64_t s = static_cast<uint64_t>(Row<kAddRow>(x + i + 1, n, len, u)) + x[i] + over;
        x[i] = static_cast<BignumWord>(s);
        over = s >> 32;
    }
    return static_cast<BignumWord>(over);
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
    // To the top word whatever the carry: no branch on the operands' values.
    for (; bot + k < 2 * n; ++k) {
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
