/*
 * Adds, subtracts and compares word arrays of equal length. Carries run from the last index down
 * to 0, while the comparison starts at index 0 and stops at the first difference.
 */
#include "pubkey/words.h"

BignumWord WordsAdd(BignumWord* r, const BignumWord* a, const BignumWord* b, int32_t n) {
    uint64_t carry = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        carry += static_cast<uint64_t>(a[i]) + b[i];  // < 2^33
        r[i] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
    return static_cast<BignumWord>(carry);
}

void WordsSubtract(BignumWord* r, const BignumWord* a, const BignumWord* b, int32_t n) {
    // The initial 1 completes the two's complement: for one word, 5 - 3 is 5 + 0xfffffffc + 1,
    // which leaves 2.
    uint64_t carry = 1;
    for (int32_t i = n - 1; i >= 0; --i) {
        carry += static_cast<uint64_t>(a[i]) + static_cast<BignumWord>(~b[i]);  // < 2^33
        r[i] = static_cast<BignumWord>(carry);
        carry >>= 32;
    }
}

int WordsCompare(const BignumWord* a, const BignumWord* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}
