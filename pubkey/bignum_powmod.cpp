// Modular exponentiation, left to right, one squaring per exponent bit and
// one multiplication per set bit. Odd moduli use Montgomery reduction (no
// division in the loop); even moduli use long division modulo m 2^shift with
// the shift undone at the end.
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/words.h"

namespace {

// Calls step(bit) for every exponent bit from the highest set one down to
// bit 0; nothing for a zero exponent.
template <typename Step>
void ForEachExponentBit(const BignumWord* e, Step step) {
    int32_t i = HighestWordIndex(e, BignumLength(e));
    if (i == 0) return;
    int32_t j = 31;
    while ((e[i] >> j & 1) == 0) --j;
    for (; i >= 1; --i, j = 31) {
        for (; j >= 0; --j) step((e[i] >> j & 1) != 0);
    }
}

void Swap(BignumWord*& x, BignumWord*& y) {
    BignumWord* t = x;
    x = y;
    y = t;
}

// The exponentiation loop over blocks a and b of 2 len words: the running
// value sits in the low half of a on entry and on return (the pointers swap
// on the way). Each product goes into the other block, through
// WordsMultiply with mulScratch, and reduce(block) brings it back into that
// block's low half.
template <typename Reduce>
void SquareAndMultiply(const BignumWord* e, BignumWord*& a, BignumWord*& b, const BignumWord* x, int32_t len,
                       BignumWord* mulScratch, Reduce reduce) {
    ForEachExponentBit(e, [&](bool set) {
        WordsMultiply(b, a + len, a + len, len, mulScratch);
        reduce(b);
        if (set) {
            WordsMultiply(a, b + len, x, len, mulScratch);
            reduce(a);
        } else {
            Swap(a, b);
        }
    });
}

Bignum PowModMontgomery(const BignumWord* base, const BignumWord* e, const BignumWord* m, int32_t len) {
    // R = 2^(32 len); the loop keeps values in Montgomery form v R mod m.
    BignumOwner r(BignumPowerOfTwo(32 * len));
    BignumOwner xr(BignumMulMod(base, r.Get(), m));
    BignumOwner one(BignumRemainder(r.Get(), m));

    BignumWord* n = WordsAlloc(len);
    BignumWord* mninv = WordsAlloc(len);
    BignumWord* x = WordsAlloc(len);
    WordsFromBignum(n, len, m);
    WordsFromBignum(x, len, xr.Get());

    BignumWord* a = WordsAlloc(2 * len);
    BignumWord* b = WordsAlloc(2 * len);
    WordsFromBignum(a + len, len, one.Get());
    const int32_t scratchWords = MontgomeryScratchWords(len);
    BignumWord* scratch = WordsAlloc(scratchWords);
    BignumWord* const blocks[2] = {a, b};  // a and b swap below
    MontgomeryNegInverse(mninv, n, len, scratch);

    SquareAndMultiply(e, a, b, x, len, scratch + 3 * len,
                      [&](BignumWord* w) { MontgomeryReduce(w, n, mninv, len, scratch); });
    MontgomeryReduce(a, n, mninv, len, scratch);  // out of Montgomery form

    Bignum result = BignumAlloc(BignumLength(m));
    WordsToBignum(result, len, a, 2 * len);
    BignumTrim(result);

    WordsRelease(scratch, scratchWords);
    WordsRelease(blocks[1], 2 * len);
    WordsRelease(blocks[0], 2 * len);
    WordsRelease(x, len);
    WordsRelease(mninv, len);
    WordsRelease(n, len);
    return result;
}

Bignum PowModPlain(const BignumWord* base, const BignumWord* e, const BignumWord* m, int32_t len) {
    BignumOwner reducedBase(BignumAlloc(len));
    BignumDivide(base, m, reducedBase.Get(), nullptr);
    int32_t shift;
    BignumWord* nm = NormalisedModulus(m, len, &shift);
    BignumWord* x = WordsAlloc(len);
    WordsFromBignum(x, len, reducedBase.Get());

    BignumWord* a = WordsAlloc(2 * len);
    BignumWord* b = WordsAlloc(2 * len);
    a[2 * len - 1] = 1;
    const int32_t scratchWords = KaratsubaScratchWords(len);
    BignumWord* scratch = WordsAlloc(scratchWords);
    BignumWord* const blocks[2] = {a, b};

    // Values stay below m 2^shift < 2^(32 len): the low halves hold them.
    SquareAndMultiply(e, a, b, x, len, scratch,
                      [&](BignumWord* w) { WordsReduce(w, 2 * len, nm, len, nullptr, 0); });
    ShiftFixUp(a, 2 * len, nm, len, shift, nullptr);

    Bignum result = BignumAlloc(BignumLength(m));
    WordsToBignum(result, len, a, 2 * len);
    BignumTrim(result);

    WordsRelease(scratch, scratchWords);
    WordsRelease(blocks[1], 2 * len);
    WordsRelease(blocks[0], 2 * len);
    WordsRelease(x, len);
    WordsRelease(nm, len);
    return result;
}

}  // namespace

Bignum BignumPowMod(const BignumWord* base, const BignumWord* exponent, const BignumWord* m) {
    const int32_t len = ModulusLength(m);
    if (len == 0) return BignumAlloc(0);  // zero modulus: 0
    if (m[1] & 1) return PowModMontgomery(base, exponent, m, len);
    return PowModPlain(base, exponent, m, len);
}
