// The twisted Edwards curve edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2 over
// the field mod 2^255 - 19) and the point encoding of RFC 8032.
//
// Points are kept in extended coordinates (X : Y : Z : T) with x = X/Z,
// y = Y/Z and x y = T/Z. EdwardsBaseMultiply is the one operation on secret
// scalars: it neither branches nor indexes on the scalar's bits. The other
// operations work on public points and public scalars.
#ifndef KEYFERRY_PUBKEY_EDWARDS25519_H
#define KEYFERRY_PUBKEY_EDWARDS25519_H

#include "pubkey/field25519.h"

struct EdwardsPoint {
    FieldElement x, y, z, t;
};

// Decodes 32 bytes into a point: y below p, x recovered and on the curve,
// and not the encoding of x = 0 with the sign bit set. False, *point
// unspecified, otherwise. Meant for public encodings (it branches).
bool EdwardsDecode(EdwardsPoint* point, const unsigned char in[32]);

// The 32-byte encoding: y little-endian, the parity of x in the top bit.
void EdwardsEncode(unsigned char out[32], const EdwardsPoint* point);

// scalar * B for the base point B; scalar is 32 bytes little-endian with
// its top bit clear (below 2^255). Constant time in the scalar.
void EdwardsBaseMultiply(EdwardsPoint* r, const unsigned char scalar[32]);

// a * B - b * A, for a public a and b (32 bytes little-endian, below
// 2^255) and a public point A: the verification equation's combination.
// Takes time that depends on a and b.
void EdwardsPublicCombination(EdwardsPoint* r, const unsigned char a[32], const unsigned char b[32],
                              const EdwardsPoint* A);

#endif
