// Division by an arbitrary modulus: long division by the modulus shifted to
// have its top bit set, then one more step to undo the shift.
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_words.h"
#include "pubkey/words.h"

void BignumDivide(const BignumWord* p, const BignumWord* m, Bignum r, Bignum q) {
    const int32_t mlen = ModulusLength(m);
    if (mlen == 0) {  // zero modulus: the remainder reads as 0, q unchanged
        if (r) {
            for (int32_t i = 1; i <= BignumLength(r); ++i) r[i] = 0;
        }
        return;
    }
    // The normalised modulus and the working copy of p share one block.
    const int32_t lp = BignumLength(p);
    const int32_t plen = lp > mlen + 1 ? lp : mlen + 1;
    BignumWord* work = WordsAlloc(mlen + plen);
    BignumWord* nm = work;
    BignumWord* a = work + mlen;
    int32_t shift;
    NormaliseModulusInto(nm, m, mlen, &shift);
    WordsFromBignum(a, plen, p);

    WordsReduce(a, plen, nm, mlen, q, shift);  // modulo m 2^shift, quotient at weight shift
    ShiftFixUp(a, plen, nm, mlen, shift, q);

    if (r) {
        const int32_t lr = BignumLength(r);
        for (int32_t i = 1; i <= lr; ++i) r[i] = plen - i >= 0 ? a[plen - i] : 0;
    }
    WordsRelease(work, mlen + plen);
}

Bignum BignumRemainder(const BignumWord* a, const BignumWord* m) {
    Bignum r = BignumAlloc(BignumLength(m));
    BignumDivide(a, m, r, nullptr);
    return r;
}
