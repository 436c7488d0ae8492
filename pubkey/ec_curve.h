// The NIST prime curves P-256, P-384 and P-521 (y^2 = x^3 - 3x + b over
// GF(p), prime order n, cofactor 1): their constants, points in
// projective coordinates, and scalar multiplication.
//
// Point operations use the complete addition and doubling formulas for
// a = -3 of Renes, Costello and Batina (2016): they are right for every
// pair of inputs, the identity and equal points included, so no operation
// tests a coordinate. Together with the fixed-window scalar multiplication,
// which reads every table entry and keeps one by mask, nothing branches
// on or indexes memory by a scalar or a coordinate.
#ifndef KEYFERRY_PUBKEY_EC_CURVE_H
#define KEYFERRY_PUBKEY_EC_CURVE_H

#include <cstdint>

#include "pubkey/ec_field.h"

// (X : Y : Z) with x = X/Z, y = Y/Z, each coordinate a residue mod p in
// Montgomery form; the identity is (0 : 1 : 0) (any point with Z = 0).
struct EcPoint {
    EcResidue x;
    EcResidue y;
    EcResidue z;
};

struct EcCurve {
    const char* keyName;    // "ecdsa-sha2-nistp256"
    const char* curveName;  // "nistp256"
    int fieldBytes;         // bytes of a coordinate and of a scalar: 32, 48, 66
    int digestBytes;        // its signatures' hash: SHA-256, -384, -512
    EcModulus p;
    EcModulus n;
    EcResidue b;  // Montgomery form
    EcPoint g;    // the generator, Z = 1
};

// The curves, built once on first use (thread-safe).
const EcCurve* EcNistP256();
const EcCurve* EcNistP384();
const EcCurve* EcNistP521();
// The curve of a key algorithm name ("ecdsa-sha2-nistp256", ...); null for
// any other name. length bytes at name, no terminator needed.
const EcCurve* EcCurveByKeyName(const unsigned char* name, int32_t length);

// out = a + b (out may alias an input).
void EcPointAdd(const EcCurve* curve, EcPoint* out, const EcPoint* a, const EcPoint* b);

// out = scalar * point, scalar being n.limbs limbs below 2^(4 *
// ceil(nbits / 4)) (any value a scalar mod n can hold). Fixed 4-bit windows:
// the same additions and doublings, the same memory reads, for every scalar.
void EcScalarMultiply(const EcCurve* curve, EcPoint* out, const EcPoint* point, const EcLimb* scalar);

// out = scalar * G, for the same scalars as EcScalarMultiply and with the
// same guarantees, by a comb over precomputed multiples of G (about five
// times faster; the curve's tables, 100 to 300 KB, are built on first use).
void EcBaseMultiply(const EcCurve* curve, EcPoint* out, const EcLimb* scalar);

// The affine coordinates of point as plain residues (not Montgomery form):
// x and y (either may be null). Returns all ones for the identity (x and
// y are then 0), 0 otherwise; computed without a branch.
EcLimb EcPointAffine(const EcCurve* curve, const EcPoint* point, EcLimb* x, EcLimb* y);

// The uncompressed encoding 0x04 || x || y (1 + 2 * fieldBytes bytes) of
// affine plain residues x, y.
void EcEncodePoint(const EcCurve* curve, const EcLimb* x, const EcLimb* y, unsigned char* out);

// Reads an uncompressed encoding of exactly 1 + 2 * fieldBytes bytes into
// *point (Z = 1). False, *point untouched, unless the first byte is 0x04,
// both coordinates are below p and the point lies on the curve (so it is
// not the identity, which has no such encoding). For public data.
bool EcDecodePoint(const EcCurve* curve, const unsigned char* bytes, int32_t length, EcPoint* point);

#endif
