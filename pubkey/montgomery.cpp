// Montgomery reduction: x + (x * -n^-1 mod R) * n is divisible by R, so the
// division by R is a move of the high half.
#include "words.h"

int32_t MontgomeryScratchWords(int32_t len) { return 3 * len + KaratsubaScratchWords(len); }

void MontgomeryReduce(BignumWord* x, const BignumWord* n, const BignumWord* mninv, int32_t len,
                      BignumWord* scratch) {
    BignumWord* t = scratch;            // len words
    BignumWord* u = scratch + len;      // 2 len words
    BignumWord* deeper = scratch + 3 * len;

    WordsMultiplyLow(t, x + len, mninv, len, deeper);  // t = x * -n^-1 mod R
    WordsMultiply(u, t, n, len, deeper);               // u = t n, u = -x mod R
    BignumWord carry = WordsAdd(x, x, u, 2 * len);     // low half now zero

    // Divide by R. x < n R and u < n R give a quotient below 2n.
    for (int32_t i = 0; i < len; ++i) {
        x[len + i] = x[i];
        x[i] = 0;
    }
    if (carry != 0 || WordsCompare(x + len, n, len) >= 0) WordsSubtract(x + len, x + len, n, len);
}
