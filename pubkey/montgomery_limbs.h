// Montgomery arithmetic on 64-bit limbs, for the exponentiations of the
// Montgomery context where the compiler has a 128-bit product (the native
// x86-64 build): a quarter of the word products that 32-bit words take.
// KEYFERRY_MONTGOMERY_32BIT turns it off (to time the i686 build's
// arithmetic natively).
//
// Limb arrays are least significant limb FIRST (unlike words.h), L limbs
// long; R = 2^(64 L). Constant time: the instructions and the addresses
// follow L only (and, for the public exponentiation, the exponent).
#ifndef KEYFERRY_PUBKEY_MONTGOMERY_LIMBS_H
#define KEYFERRY_PUBKEY_MONTGOMERY_LIMBS_H

#include <cstdint>

#include "pubkey/bignum.h"

#if defined(__SIZEOF_INT128__) && !defined(KEYFERRY_MONTGOMERY_32BIT)
#define KEYFERRY_MONTGOMERY_LIMBS 1

typedef uint64_t MontgomeryLimb;

// A modulus and its constant in limbs: n odd, L >= 1, n0 = -n^-1 mod 2^64.
struct MontgomeryLimbs {
    int32_t count;        // L
    MontgomeryLimb n0;
    MontgomeryLimb* n;    // L limbs
    MontgomeryLimb* work; // MontgomeryLimbsWork(L) limbs
};

// Limbs of work room the routines below take.
int32_t MontgomeryLimbsWork(int32_t count);

// Zero-filled limb arrays; release wipes all of them.
MontgomeryLimb* LimbsAlloc(int32_t count);
void LimbsRelease(MontgomeryLimb* limbs, int32_t count);

// Sets up *m for n (len 32-bit words, most significant first, odd); L =
// ceil(len / 2). MontgomeryLimbsRelease wipes and frees it.
void MontgomeryLimbsInit(MontgomeryLimbs* m, const BignumWord* n, int32_t len);
void MontgomeryLimbsRelease(MontgomeryLimbs* m);

// limbs (ceil(len / 2)) from words (len, most significant first) and back.
void LimbsFromWords(MontgomeryLimb* limbs, const BignumWord* words, int32_t len);
void LimbsToWords(BignumWord* words, const MontgomeryLimb* limbs, int32_t len);

// out = a b R^-1 mod n for a, b < n; out may alias a or b. a == b takes
// the squaring (each cross product once).
void LimbsMultiply(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b);

// out = a^e R^(1 - e) (a^e in form, a in form), with one = R mod n: as
// MontgomeryPowSecret (fixed windows of `window` bits over all 32 Le bits
// of e, the whole table read for each) and MontgomeryPowPublic (a
// squaring per bit from e's highest set bit, a multiplication per set bit).
void LimbsPowSecret(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e, int window);
void LimbsPowPublic(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e);

#endif
#endif
