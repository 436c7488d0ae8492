// Modular multiplication and the modular inverse.
#include "pubkey/bignum.h"

#include <utility>

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/words.h"

Bignum BignumMulMod(const BignumWord* a, const BignumWord* b, const BignumWord* m) {
    const int32_t mlen = ModulusLength(m);
    if (mlen == 0) return BignumAlloc(0);  // zero modulus: 0
    int32_t shift;
    BignumWord* nm = NormalisedModulus(m, mlen, &shift);

    const int32_t la = BignumLength(a);
    const int32_t lb = BignumLength(b);
    int32_t n = la > lb ? la : lb;
    if (2 * n <= mlen) n = mlen / 2 + 1;  // the reduction needs more words than m
    BignumWord* product = WordsProductOf(a, b, n);
    WordsReduce(product, 2 * n, nm, mlen, nullptr, 0);
    ShiftFixUp(product, 2 * n, nm, mlen, shift, nullptr);

    const int32_t length = mlen < 2 * n ? mlen : 2 * n;  // 2n > mlen: this is mlen
    Bignum r = BignumAlloc(length);
    WordsToBignum(r, length, product, 2 * n);
    BignumTrim(r);

    WordsRelease(product, 2 * n);
    WordsRelease(nm, mlen);
    return r;
}

// Extended Euclid on (m, x), tracking only the coefficient of x; the sign of
// that coefficient alternates with every step.
Bignum BignumInverseMod(const BignumWord* x, const BignumWord* m) {
    BignumOwner a(BignumClone(m));
    BignumOwner b(BignumClone(x));
    BignumTrim(b.Get());  // b becomes a divisor: its top word must be non-zero
    BignumOwner xp(BignumClone(BignumZero));
    BignumOwner xc(BignumClone(BignumOne));
    int sign = 1;

    while (BignumCompare(b.Get(), BignumOne) != 0) {
        if (BignumCompare(b.Get(), BignumZero) == 0) {  // gcd(x, m) = a > 1, or x = 0
            return nullptr;
        }
        BignumOwner t(BignumAlloc(BignumLength(b.Get())));
        BignumOwner qt(BignumAlloc(BignumLength(a.Get())));
        BignumDivide(a.Get(), b.Get(), t.Get(), qt.Get());
        BignumTrim(t.Get());
        BignumTrim(qt.Get());  // usually one word: the product below is then one row
        a = std::move(b);
        b = std::move(t);
        BignumOwner y(BignumProductPlus(qt.Get(), xc.Get(), xp.Get()));
        xp = std::move(xc);
        xc = std::move(y);
        sign = -sign;
    }
    if (sign > 0) return xc.Release();

    // The coefficient is -xc (0 < xc < m): the inverse is m - xc.
    const int32_t lm = BignumLength(m);
    Bignum r = BignumAlloc(lm);
    uint64_t carry = 1;  // m + not(xc) + 1
    for (int32_t i = 1; i <= lm; ++i) {
        carry += static_cast<uint64_t>(m[i]) + static_cast<BignumWord>(~BignumWordAt(xc.Get(), i));
        r[i] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    int32_t length = HighestWordIndex(r, lm);
    if (length == 0 && lm > 0) length = 1;
    r[0] = static_cast<BignumWord>(length);
    return r;
}
