// Moving between Bignums and word arrays (words.h), and the normalised
// modulus used by long division (internal to the Bignum code).
#ifndef KEYFERRY_PUBKEY_BIGNUM_WORDS_H
#define KEYFERRY_PUBKEY_BIGNUM_WORDS_H

#include "pubkey/bignum.h"

// A zero-filled word array of max(n, 1) words (n >= 0); release it with
// WordsRelease and the same n, which wipes all of it.
BignumWord* WordsAlloc(int32_t n);
void WordsRelease(BignumWord* words, int32_t n);

// dst (n words, most significant first) = the low n words of x, zero-extended.
void WordsFromBignum(BignumWord* dst, int32_t n, const BignumWord* x);

// Words 1..count of the Bignum r = the count least significant words of w
// (n words, most significant first), zero beyond them. r's length word is
// not changed; r has room for count words.
void WordsToBignum(Bignum r, int32_t count, const BignumWord* w, int32_t n);

// A new word array of 2n words (WordsRelease with 2n) holding a * b, both
// taken as n words; n >= 0 and at least the length of each.
BignumWord* WordsProductOf(const BignumWord* a, const BignumWord* b, int32_t n);

// The length a modulus is worked with: the index of its highest non-zero
// word (Lm for a modulus in normal form, 0 for zero).
int32_t ModulusLength(const BignumWord* m);

// A modulus of mlen >= 1 words shifted left so that the top bit of its first
// word is set, as a new word array of mlen words (WordsRelease). *shift gets
// the shift: the smallest in 0..30 that sets the top bit, else 31.
BignumWord* NormalisedModulus(const BignumWord* m, int32_t mlen, int32_t* shift);
// The same into the caller's nm (mlen words).
void NormaliseModulusInto(BignumWord* nm, const BignumWord* m, int32_t mlen, int32_t* shift);

// a (alen > mlen words) holds a remainder modulo nm = m * 2^shift in its last
// mlen words, zeros before. Turns it into the remainder modulo m: shift the
// last mlen + 1 words left, reduce modulo nm again (the quotient of that step
// added into q at weight 0 when q is given), shift the last mlen words back.
void ShiftFixUp(BignumWord* a, int32_t alen, const BignumWord* nm, int32_t mlen, int32_t shift,
                Bignum q);

#endif
