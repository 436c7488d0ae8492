// Remainder without branches or addresses on the values: one bit of the
// dividend at a time, the subtraction of the modulus chosen by mask.
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_words.h"

Bignum BignumRemainderSecret(const BignumWord* a, const BignumWord* m) {
    const int32_t lm = BignumLength(m);
    const int32_t la = BignumLength(a);
    Bignum result = BignumAlloc(lm);
    if (lm == 0) return result;
    // Working words, most significant first: r and the modulus get one word
    // more than m (2r + 1 < 2m needs it), then the difference.
    const int32_t width = lm + 1;
    BignumWord* work = WordsAlloc(3 * width);
    BignumWord* r = work;
    BignumWord* mw = work + width;
    BignumWord* t = work + 2 * width;
    WordsFromBignum(mw, width, m);

    // The top lm - 1 words of a are below 2^(32 (lm - 1)) <= m: they start r
    // as they are, and only the bits below them are worked through.
    const int32_t head = la < lm - 1 ? la : lm - 1;
    for (int32_t k = 0; k < head; ++k) r[width - 1 - k] = a[la - head + 1 + k];
    for (int32_t bit = 32 * (la - head) - 1; bit >= 0; --bit) {
        // r = 2r + bit (r < m), then r - m into t; carry 1: r >= m.
        BignumWord in = a[bit / 32 + 1] >> (bit % 32) & 1;
        uint64_t chain = 1;
        for (int32_t i = width - 1; i >= 0; --i) {
            const BignumWord w = (r[i] << 1) | in;
            in = r[i] >> 31;
            r[i] = w;
            chain += static_cast<uint64_t>(w) + static_cast<BignumWord>(~mw[i]);
            t[i] = static_cast<BignumWord>(chain);
            chain >>= 32;
        }
        BignumWord take = 0u - static_cast<BignumWord>(chain);
#if defined(__GNUC__)
        __asm__("" : "+r"(take));  // a mask, not a branch
#endif
        for (int32_t i = 0; i < width; ++i) r[i] = (t[i] & take) | (r[i] & ~take);
    }
    WordsToBignum(result, lm, r, width);
    WordsRelease(work, 3 * width);
    return result;
}
