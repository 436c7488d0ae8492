// A probable-prime test for public numbers (a DSA key's subgroup order q).
#ifndef KEYFERRY_PUBKEY_BIGNUM_PRIME_H
#define KEYFERRY_PUBKEY_BIGNUM_PRIME_H

#include "pubkey/bignum.h"

// True when n passes `rounds` Miller-Rabin rounds, false when n is below 2,
// even and above 2, or composite by any round. The bases are drawn from
// SHA-256 of n itself, so they are fixed for a number yet unknown to
// whoever made it before it was made: a composite passes all rounds with a
// chance below 4^-rounds. Variable time in n (n is public). Reads n only;
// every temporary is released.
bool BignumIsProbablePrime(const BignumWord* n, int rounds);

#endif
