#include "pubkey/bignum.h"

#include <utility>

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_words.h"
#include "pubkey/words.h"

namespace {

// Words 1 .. sa + sb of r (zero above, up to `length`) = a * b, where sa and
// sb are the significant lengths of a and b, sa <= sb and sa within the
// schoolbook threshold: rows of the shorter operand over the longer, in one
// working block for both copies and the product.
void RowsProduct(Bignum r, int32_t length, const BignumWord* a, int32_t sa, const BignumWord* b,
                 int32_t sb) {
    const int32_t workWords = 2 * (sa + sb);
    BignumWord* work = WordsAlloc(workWords);
    BignumWord* wa = work;
    BignumWord* wb = work + sa;
    BignumWord* product = work + sa + sb;
    WordsFromBignum(wa, sa, a);
    WordsFromBignum(wb, sb, b);
    WordsMultiplyRows(product, wa, sa, wb, sb);
    WordsToBignum(r, length, product, sa + sb);
    WordsRelease(work, workWords);
}

}  // namespace

Bignum BignumProductPlus(const BignumWord* a, const BignumWord* b, const BignumWord* c) {
    const int32_t la = BignumLength(a);
    const int32_t lb = BignumLength(b);
    int32_t length = la + lb + 1;
    if (c && BignumLength(c) >= length) length = BignumLength(c) + 1;
    Bignum r = BignumAlloc(length);

    // The product is computed on the operands' significant words: zero words
    // above them add nothing. When the shorter one is within the schoolbook
    // threshold (a Euclid quotient is usually one word), rows of it over the
    // longer one; otherwise the square product at the longer length.
    int32_t sa = HighestWordIndex(a, la);
    int32_t sb = HighestWordIndex(b, lb);
    if (sa > sb) {
        std::swap(a, b);
        std::swap(sa, sb);
    }
    if (sa <= kKaratsubaThreshold) {
        RowsProduct(r, length, a, sa, b, sb);
    } else {
        BignumWord* product = WordsProductOf(a, b, sb);
        // a b < 2^(32 (La + Lb)): product words beyond the allocation are zero.
        WordsToBignum(r, length, product, 2 * sb);
        WordsRelease(product, 2 * sb);
    }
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
    return r;
}

Bignum BignumProduct(const BignumWord* a, const BignumWord* b) { return BignumProductPlus(a, b, nullptr); }
