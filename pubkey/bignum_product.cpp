#include "bignum.h"

#include "bignum_form.h"
#include "bignum_words.h"

Bignum BignumProductPlus(const BignumWord* a, const BignumWord* b, const BignumWord* c) {
    const int32_t la = BignumLength(a);
    const int32_t lb = BignumLength(b);
    const int32_t n = la > lb ? la : lb;
    BignumWord* product = WordsProductOf(a, b, n);

    int32_t length = la + lb + 1;
    if (c && BignumLength(c) >= length) length = BignumLength(c) + 1;
    Bignum r = BignumAlloc(length);
    // a b < 2^(32 (La + Lb)): product words beyond the allocation are zero.
    WordsToBignum(r, length, product, 2 * n);
    BignumSetHighestWord(r, length);
    if (c) {
        uint64_t carry = 0;
        for (int32_t i = 1; i <= length; ++i) {
            carry += static_cast<uint64_t>(r[i]) + BignumWordAt(c, i);  // < 2^33
            r[i] = static_cast<BignumWord>(carry);
            carry >>= 32;
        }
        BignumSetHighestWord(r, length);
    }

    WordsRelease(product, 2 * n);
    return r;
}

Bignum BignumProduct(const BignumWord* a, const BignumWord* b) { return BignumProductPlus(a, b, nullptr); }
