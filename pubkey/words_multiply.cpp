// Schoolbook multiplication up to kKaratsubaThreshold words, Karatsuba above.
// Arrays are most significant word first: word i of an n-word array has
// weight 2^(32 (n - 1 - i)).
#include "words.h"

namespace {

void SchoolbookMultiply(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    for (int32_t i = 0; i < 2 * n; ++i) c[i] = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        for (int32_t j = n - 1; j >= 0; --j) {
            // (2^32-1)^2 + 2 (2^32-1) = 2^64 - 1: no overflow.
            uint64_t t = ai * b[j] + c[i + j + 1] + carry;
            c[i + j + 1] = static_cast<BignumWord>(t);
            carry = t >> 32;
        }
        c[i] = static_cast<BignumWord>(carry);  // not yet written by any row
    }
}

// The n least significant result words only; carries out of the top drop.
void SchoolbookMultiplyLow(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) c[i] = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        // a[i] * b[j] lands on c[i + j - (n - 1)]; keep indexes >= 0.
        for (int32_t j = n - 1; j >= n - 1 - i; --j) {
            int32_t k = i + j - (n - 1);
            uint64_t t = ai * b[j] + c[k] + carry;
            c[k] = static_cast<BignumWord>(t);
            carry = t >> 32;
        }
    }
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
        SchoolbookMultiply(c, a, b, n);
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
    BignumWord* sa = scratch;
    BignumWord* sb = scratch + mid;
    BignumWord* p = scratch + 2 * mid;
    AddHalves(sa, a, top, a + top, bot);
    AddHalves(sb, b, top, b + top, bot);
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
