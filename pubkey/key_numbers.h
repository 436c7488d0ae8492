// Small checks and adjustments on Bignum values that the key algorithms
// make before they hand a number to the modular arithmetic, whose moduli
// (and divisors) must have a non-zero top word.
#ifndef KEYFERRY_PUBKEY_KEY_NUMBERS_H
#define KEYFERRY_PUBKEY_KEY_NUMBERS_H

#include "pubkey/bignum.h"

// The largest RSA modulus and DSA p taken from a key file or an agent
// client, in bits: above what key generators make, and small enough that
// checking a key and signing with it take seconds, not minutes.
constexpr int32_t kMaxKeyModulusBits = 16384;

// Lowers the length word while it is above 1 and the top word is zero.
// Only zero words are dropped, so the value and the wipe on release are
// unchanged. x non-null.
void TrimBignum(Bignum x);

// True when m is non-null, its top word is non-zero and its value is above
// 1: usable as a modulus for which residues other than 0 exist.
bool IsModulusAboveOne(const BignumWord* m);

// True when x is non-null and its value is zero.
bool IsBignumZero(const BignumWord* x);

// New Bignum x - 1, trimmed. x must be at least 1.
Bignum BignumMinusOne(const BignumWord* x);

// Releases *x when non-null and sets it to null.
void ReleaseBignumSlot(Bignum* x);

#endif
