// Word-array arithmetic under the Bignum operations.
//
// A word array is a plain array of 32-bit words, most significant word FIRST,
// with no length word; its length is passed alongside. Unless stated, arrays
// hold n words, outputs must not overlap inputs or scratch, and nothing is
// allocated: callers own every array and wipe it before release.
#ifndef KEYFERRY_PUBKEY_WORDS_H
#define KEYFERRY_PUBKEY_WORDS_H

#include <cstdint>

#include "pubkey/bignum.h"

// Lengths up to this take the schoolbook path; longer ones take Karatsuba.
constexpr int32_t kKaratsubaThreshold = 50;

// r = a + b mod 2^(32n); returns the carry out (0 or 1). r may alias a or b.
BignumWord WordsAdd(BignumWord* r, const BignumWord* a, const BignumWord* b, int32_t n);

// r = a - b mod 2^(32n), as a + not(b) + 1; the borrow is not reported.
// r may alias a or b.
void WordsSubtract(BignumWord* r, const BignumWord* a, const BignumWord* b, int32_t n);

// -1, 0, +1 comparing a and b as n-word numbers.
int WordsCompare(const BignumWord* a, const BignumWord* b, int32_t n);

// Scratch words WordsMultiply and WordsMultiplyLow need for length n: 0 up
// to the threshold, else 4 * mid + KaratsubaScratchWords(mid) with
// mid = n - floor(n/2) + 1. n >= 0.
int32_t KaratsubaScratchWords(int32_t n);

// c (2n words) = a * b. scratch holds KaratsubaScratchWords(n) words (may be
// null when that is 0); its contents are clobbered. a and b may be the same
// array, which takes a squaring path (each cross product computed once) with
// the same result; c must overlap neither them nor scratch.
void WordsMultiply(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n,
                   BignumWord* scratch);

// c (la + lb words) = a (la words) * b (lb words) by schoolbook rows, for
// an operand of at most kKaratsubaThreshold words against one of any length
// (la, lb >= 0). c must overlap neither a nor b.
void WordsMultiplyRows(BignumWord* c, const BignumWord* a, int32_t la, const BignumWord* b, int32_t lb);

// c (2n words) += a * b for n <= kKaratsubaThreshold, by schoolbook rows;
// returns the carry out of the top word (0 or 1). c must overlap neither a
// nor b.
BignumWord WordsMultiplyAdd(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n);

// Word-by-word Montgomery reduction step: x (2 len words) += U n, where U's
// words are chosen least significant first (u = word * n0inv, n0inv =
// -n^-1 mod 2^32) so that the low len words of x become zero; returns the
// carry out of the top word (0 or 1 for x < n 2^(32 len)). len >= 1; x must
// not overlap n. The steps follow len only.
BignumWord WordsMontgomeryRows(BignumWord* x, const BignumWord* n, BignumWord n0inv, int32_t len);

// c (n words) = the n least significant words of a * b. Same scratch and
// aliasing rules as WordsMultiply.
void WordsMultiplyLow(BignumWord* c, const BignumWord* a, const BignumWord* b, int32_t n,
                      BignumWord* scratch);

// Reduces a (alen words) modulo m (mlen words, 1 <= mlen < alen, top bit of
// m[0] set) in place: afterwards the remainder is in the last mlen words and
// the words before it are zero. With q non-null, each quotient digit of
// weight 2^(32j) is added into the Bignum q at weight 2^(qshift + 32j); q
// must be zero-filled and long enough for the quotient at that weight, and
// carries that would pass word Lq are dropped. qshift >= 0.
void WordsReduce(BignumWord* a, int32_t alen, const BignumWord* m, int32_t mlen, Bignum q,
                 int32_t qshift);

// Montgomery reduction with R = 2^(32 len): x (2 len words, x < n * R)
// becomes x * R^-1 mod n, in its low len words (x + len .. x + 2 len - 1),
// with the high len words zero. n is odd (len words); mninv = -n^-1 mod R
// (len words). scratch holds MontgomeryScratchWords(len) words; x must not
// overlap n, mninv or scratch.
void MontgomeryReduce(BignumWord* x, const BignumWord* n, const BignumWord* mninv, int32_t len,
                      BignumWord* scratch);
// 3 len + KaratsubaScratchWords(len).
int32_t MontgomeryScratchWords(int32_t len);

// mninv (len words) = -n^-1 mod R with R = 2^(32 len), for odd n (len
// words, len >= 1), by Newton's iteration from the lowest word: a few word
// multiplications instead of a division chain. scratch holds
// MontgomeryScratchWords(len) words; mninv must not overlap n or scratch.
void MontgomeryNegInverse(BignumWord* mninv, const BignumWord* n, int32_t len, BignumWord* scratch);

#endif
