// Arithmetic in the field of the prime p = 2^255 - 19, the coordinate field
// of edwards25519.
//
// An element is eight 32-bit words, least significant first, holding any
// value in [0, 2^256): every operation accepts any such value and returns
// one congruent to the exact result mod p, again in [0, 2^256) but not
// necessarily below p. FieldCanonical gives the unique representative
// below p, which is what encodings and comparisons use.
//
// Every function takes the same steps and touches the same addresses
// whatever the values: no branch and no index depends on an element.
// Outputs may alias inputs.
#ifndef KEYFERRY_PUBKEY_FIELD25519_H
#define KEYFERRY_PUBKEY_FIELD25519_H

#include <cstdint>

struct FieldElement {
    uint32_t w[8];
};

void FieldZero(FieldElement* r);
void FieldOne(FieldElement* r);
void FieldAdd(FieldElement* r, const FieldElement* a, const FieldElement* b);
void FieldSubtract(FieldElement* r, const FieldElement* a, const FieldElement* b);
void FieldNegate(FieldElement* r, const FieldElement* a);
void FieldMultiply(FieldElement* r, const FieldElement* a, const FieldElement* b);
void FieldSquare(FieldElement* r, const FieldElement* a);
// a^(p-2), the inverse of a nonzero a; 0 for 0.
void FieldInvert(FieldElement* r, const FieldElement* a);
// a^((p-5)/8) = a^(2^252-3), the power square roots are built from.
void FieldPowP58(FieldElement* r, const FieldElement* a);

// r = a when mask is all ones, r unchanged when mask is 0 (no other mask).
void FieldSelect(FieldElement* r, const FieldElement* a, uint32_t mask);

// The representative below p.
void FieldCanonical(FieldElement* r, const FieldElement* a);

// 32 bytes little-endian of the canonical value.
void FieldToBytes(unsigned char out[32], const FieldElement* a);
// The 255 low bits of in (the top bit ignored), as is: the value may be
// p or above; FieldBytesAreCanonical tells.
void FieldFromBytes(FieldElement* r, const unsigned char in[32]);
// True when the 255 low bits of in give a value below p. Reads public
// encodings only: it may stop early.
bool FieldBytesAreCanonical(const unsigned char in[32]);

// All ones when a is 0 mod p, else 0.
uint32_t FieldIsZeroMask(const FieldElement* a);
// The lowest bit of the canonical value (the "sign" of an x-coordinate).
uint32_t FieldIsOdd(const FieldElement* a);

#endif
