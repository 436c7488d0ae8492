// Montgomery reduction: x + (x * -n^-1 mod R) * n is divisible by R, so the
// division by R is a move of the high half.
#include "pubkey/words.h"

int32_t MontgomeryScratchWords(int32_t len) { return 3 * len + KaratsubaScratchWords(len); }

void MontgomeryReduce(BignumWord* x, const BignumWord* n, const BignumWord* mninv, int32_t len,
                      BignumWord* scratch) {
    BignumWord* t = scratch;            // len words
    BignumWord* u = scratch + len;      // 2 len words
    BignumWord* deeper = scratch + 3 * len;

    // x += t n with t n = -x mod R: the low half becomes zero. Up to twice
    // the schoolbook threshold t is found a word at a time as the rows go
    // (len^2 steps, not the 1.5 len^2 of a low half and a product; at 64
    // words, RSA-4096's primes, still about 10 % quicker than Karatsuba's
    // low half and product); above, t = x * -n^-1 mod R by Karatsuba's low
    // half, then the product.
    BignumWord carry;
    if (len <= 2 * kKaratsubaThreshold) {
        carry = WordsMontgomeryRows(x, n, mninv[len - 1], len);
    } else {
        WordsMultiplyLow(t, x + len, mninv, len, deeper);
        WordsMultiply(u, t, n, len, deeper);
        carry = WordsAdd(x, x, u, 2 * len);
    }

    // Divide by R. x < n R and u < n R give a quotient below 2n.
    for (int32_t i = 0; i < len; ++i) {
        x[len + i] = x[i];
        x[i] = 0;
    }
    // Subtract n when the carry is set or the low half is >= n, choosing by
    // mask rather than by branch: the choice depends on the secret operands,
    // and the same instructions run either way. The difference goes into the
    // spent t; its carry out is 1 exactly when the low half is >= n.
    BignumWord* low = x + len;
    uint64_t borrowChain = 1;  // low + not(n) + 1
    for (int32_t i = len - 1; i >= 0; --i) {
        borrowChain += static_cast<uint64_t>(low[i]) + static_cast<BignumWord>(~n[i]);
        t[i] = static_cast<BignumWord>(borrowChain);
        borrowChain >>= 32;
    }
    const BignumWord subtract = carry | static_cast<BignumWord>(borrowChain);  // 0 or 1
    const BignumWord take = 0u - subtract;  // all ones: take the difference
    for (int32_t i = 0; i < len; ++i) low[i] = (t[i] & take) | (low[i] & ~take);
}

// Newton's step y' = y (2 + n y): if n y = -1 + t 2^k then
// n y' = (-1 + t 2^k)(1 + t 2^k) = -1 + t^2 2^(2k), so every step doubles the
// number of low words of y that are right.
void MontgomeryNegInverse(BignumWord* mninv, const BignumWord* n, int32_t len, BignumWord* scratch) {
    BignumWord* t = scratch;        // len words
    BignumWord* u = scratch + len;  // len words
    BignumWord* deeper = scratch + 3 * len;

    // Lowest word: an odd n0 is its own inverse modulo 8, and each step of
    // y (2 - n0 y) doubles the correct bits: 3, 6, 12, 24, 48 >= 32.
    const BignumWord n0 = n[len - 1];
    BignumWord y = n0;
    for (int i = 0; i < 4; ++i) y *= 2 - n0 * y;
    for (int32_t i = 0; i < len - 1; ++i) mninv[i] = 0;
    mninv[len - 1] = 0 - y;

    int32_t k = 1;  // low words of mninv that are right; the ones above are zero
    while (k < len) {
        const int32_t p = 2 * k < len ? 2 * k : len;
        BignumWord* low = mninv + len - p;  // the p least significant words
        WordsMultiplyLow(t, n + len - p, low, p, deeper);  // n y mod 2^(32 p)
        // The carry runs through every word: stopping where it dies out
        // would branch on the modulus, a secret prime for RSA.
        uint64_t carry = 2;
        for (int32_t i = p - 1; i >= 0; --i) {
            carry += t[i];
            t[i] = static_cast<BignumWord>(carry);
            carry >>= 32;
        }
        WordsMultiplyLow(u, low, t, p, deeper);
        for (int32_t i = 0; i < p; ++i) low[i] = u[i];
        k = p;
    }
}
