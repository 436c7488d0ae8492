// Arithmetic modulo one odd modulus in Montgomery form, for the private-key
// operations (internal to the public-key code).
//
// Constant time: every routine here runs the same instructions and touches
// the same addresses whatever the values of the modulus and of the
// operands; only lengths (and, for MontgomeryPowPublic, the exponent) steer
// it. A value "in form" is v R mod n with R = 2^(32 len).
//
// Word arrays are most significant word first (words.h) and len words long
// unless stated. Outputs may alias inputs. The context's work areas make it
// single-threaded: one context per thread.
#ifndef KEYFERRY_PUBKEY_MONTGOMERY_CONTEXT_H
#define KEYFERRY_PUBKEY_MONTGOMERY_CONTEXT_H

#include <cstdint>

#include "pubkey/bignum.h"
#include "pubkey/montgomery_limbs.h"
#include "pubkey/montgomery_sse2.h"

struct MontgomeryContext {
    int32_t len;
    BignumWord* n;        // the modulus
    BignumWord* mninv;    // -n^-1 mod R
    BignumWord* rr;       // R^2 mod n
    BignumWord* one;      // R mod n: 1 in form
    BignumWord* product;  // 2 len words: products are formed and reduced here
    BignumWord* scratch;  // MontgomeryScratchWords(len) words
#if defined(KEYFERRY_MONTGOMERY_LIMBS)
    // The exponentiations run on 64-bit limbs, R' = 2^(64 ceil(len / 2)):
    // R' = R for an even len, 2^32 R for an odd one.
    MontgomeryLimbs limbs;
    MontgomeryLimb* limbOne;   // R' mod n
    MontgomeryLimb* wordOne;   // R mod n in limbs: times it, R' form to R form
    BignumWord* up;            // 2^32 R mod n: times it, R form to R' form
    MontgomeryLimb* limbX;     // work for MontgomeryMultiply on limbs
    MontgomeryLimb* limbY;
#elif defined(KEYFERRY_MONTGOMERY_SSE2)
    // The exponentiations run on SSE2 (montgomery_sse2.h) where the
    // processor has it and the length fits; null otherwise.
    MontgomerySse2* vector;
#endif
};

// Sets up *c for m: odd, above 1, word Lm non-zero (len = Lm; Lm >= 1).
// An even m gives meaningless numbers but no access outside the arrays.
// R^2 mod m comes from doublings and Montgomery squarings, not division.
void MontgomeryContextInit(MontgomeryContext* c, const BignumWord* m);
// Wipes and frees every array of *c.
void MontgomeryContextRelease(MontgomeryContext* c);

// out = a b R^-1 mod n, for a b < n R (a < n and b < R, or the reverse);
// on the limbs for an even len (R' = R there), the 32-bit words otherwise.
void MontgomeryMultiply(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b);
// out = x mod n, x a Bignum of any length (Lx steers the loop, not its
// value). Horner's rule over len-word pieces, one reduction and one
// multiplication each.
void MontgomeryResidue(MontgomeryContext* c, BignumWord* out, const BignumWord* x);
// out = x R mod n: x into form, x a Bignum of any length.
void MontgomeryToForm(MontgomeryContext* c, BignumWord* out, const BignumWord* x);
// out = a R^-1 mod n: a (in form) out of it.
void MontgomeryFromForm(MontgomeryContext* c, BignumWord* out, const BignumWord* a);
// out = (a - b) mod n, for a, b < n; by mask.
void MontgomerySubtract(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b);
// out = (a + b) mod n, for a, b < n; by mask.
void MontgomeryAdd(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b);

// Both exponentiations run on 64-bit limbs where montgomery_limbs.h has
// them, else on SSE2 where montgomery_sse2.h has it and the processor too,
// converting at entry and exit.
// out = a^e in form, a in form, for a public exponent: one squaring per bit
// from e's highest set bit, one multiplication per set bit (the steps follow
// e, never a). e = 0 gives 1 in form.
void MontgomeryPowPublic(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e);
// out = a^e in form, a in form, for a secret exponent: fixed windows of
// MontgomeryWindowBits(Le) bits over all 32 Le bits of e (Le, not e's
// highest set bit, sets the steps); every window squares the same number
// of times, multiplies once, and reads the whole table of a's powers,
// taking its entry by mask.
void MontgomeryPowSecret(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e);

// The window for an exponent of that many words (a public length): 5 bits
// from 512-bit exponents on (RSA's halves), 4 below (DSA's 160-bit nonces),
// where the larger table's 16 more products and its longer reads per
// window cost more than the fewer multiplications save. Measured at both
// sizes, see docs/performance.md.
inline int MontgomeryWindowBits(int32_t exponentWords) { return exponentWords >= 16 ? 5 : 4; }

// A Bignum of count words (L = count, not trimmed: trimming would branch on
// the value) holding the low count words of w (len words, zero beyond).
Bignum MontgomeryBignum(const BignumWord* w, int32_t len, int32_t count);

#endif
