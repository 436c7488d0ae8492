/*
 * Checks, decrements and releases Bignums, stored as a length word followed by value words.
 */
#include "pubkey/key_numbers.h"

#include "pubkey/bignum_form.h"

void TrimBignum(Bignum x) { BignumTrim(x); }

bool IsModulusAboveOne(const BignumWord* m) {
    // m[0] is the length, so m[m[0]] is the top word.
    return m != nullptr && m[0] >= 1 && m[m[0]] != 0 && BignumCompare(m, BignumOne) > 0;
}

bool IsBignumZero(const BignumWord* x) {
    return x != nullptr && BignumCompare(x, BignumZero) == 0;
}

Bignum BignumMinusOne(const BignumWord* x) {
    Bignum result = BignumClone(x);
    BignumDecrement(result);
    // The borrow can empty the top word: value words 0, 1 become all ones, 0.
    TrimBignum(result);
    return result;
}

void ReleaseBignumSlot(Bignum* x) {
    if (*x != nullptr) {
        BignumRelease(*x);
        *x = nullptr;
    }
}
