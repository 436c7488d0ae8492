// Comparison, addition and subtraction over the full allocated length.
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"

int BignumCompare(const BignumWord* a, const BignumWord* b) {
    int32_t la = BignumLength(a);
    int32_t lb = BignumLength(b);
    if (la == 1 && a[1] == 0) la = 0;
    if (lb == 1 && b[1] == 0) lb = 0;
    const int32_t n = la > lb ? la : lb;
    for (int32_t i = n; i >= 1; --i) {
        const BignumWord wa = i <= la ? a[i] : 0;
        const BignumWord wb = i <= lb ? b[i] : 0;
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    return 0;
}

Bignum BignumSum(const BignumWord* a, const BignumWord* b) {
    const int32_t la = BignumLength(a);
    const int32_t lb = BignumLength(b);
    const int32_t n = (la > lb ? la : lb) + 1;
    Bignum r = BignumAlloc(n);
    uint64_t carry = 0;
    for (int32_t i = 1; i <= n; ++i) {
        carry += static_cast<uint64_t>(BignumWordAt(a, i)) + BignumWordAt(b, i);  // < 2^33
        r[i] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    BignumSetHighestWord(r, n);
    return r;
}

Bignum BignumDifference(const BignumWord* a, const BignumWord* b) {
    const int32_t la = BignumLength(a);
    const int32_t lb = BignumLength(b);
    const int32_t n = la > lb ? la : lb;
    Bignum r = BignumAlloc(n);
    uint64_t carry = 1;  // a + not(b) + 1
    for (int32_t i = 1; i <= n; ++i) {
        carry += static_cast<uint64_t>(BignumWordAt(a, i)) + static_cast<BignumWord>(~BignumWordAt(b, i));
        r[i] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    if (carry == 0) {  // a < b: no carry out of a + (2^(32n) - b)
        BignumRelease(r);  // L is still n: every written word is wiped
        return nullptr;
    }
    BignumSetHighestWord(r, n);
    return r;
}

void BignumDecrement(Bignum x) {
    const int32_t length = BignumLength(x);
    if (length < 1) return;  // x = 0 with no words: nothing to borrow from
    int32_t i = 1;
    while (i < length && x[i] == 0) x[i++] = 0xffffffffu;
    x[i] -= 1;
}
