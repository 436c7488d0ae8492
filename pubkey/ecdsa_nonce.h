// Deterministic ECDSA nonces (RFC 6979 section 3.2): HMAC-DRBG over the
// curve's own hash (SHA-256, -384, -512 for P-256, -384, -521), keyed by the
// private scalar and the message digest.
#ifndef KEYFERRY_PUBKEY_ECDSA_NONCE_H
#define KEYFERRY_PUBKEY_ECDSA_NONCE_H

#include "pubkey/ec_curve.h"

// The generator's state (K and V of the RFC) and how many candidates it
// has produced. A plain value; wipe it with WipeMemory when done.
struct EcdsaNonceGenerator {
    const EcCurve* curve;
    unsigned char key[64];    // K, digestBytes used
    unsigned char value[64];  // V, digestBytes used
    int candidates;
};

// bits2int: the leftmost n.bits bits of the length bytes at bits as a
// number below 2^nbits (out, the order's limb count). Not reduced mod n.
void EcdsaBitsToInt(const EcCurve* curve, const unsigned char* bits, int length, EcLimb* out);

// bits2int of a message digest reduced mod n (one masked subtraction: the
// value is below 2^nbits < 2n): the e of ECDSA, a plain residue mod n.
void EcdsaDigestToScalar(const EcCurve* curve, const unsigned char* digest, int length, EcLimb* out);

// Steps a to g: seeds the generator from the private scalar d (a plain
// residue mod n) and the digest (length bytes, the curve's digest size).
void EcdsaNonceBegin(EcdsaNonceGenerator* generator, const EcCurve* curve, const EcLimb* d,
                     const unsigned char* digest, int length);

// Step h: the next candidate k = bits2int(T) into k (below 2^nbits; the
// caller decides whether 1 <= k < n and asks again if not). From the
// second candidate on the state is first stepped (K = HMAC_K(V || 0),
// V = HMAC_K(V)) as the RFC says.
void EcdsaNonceNext(EcdsaNonceGenerator* generator, EcLimb* k);

#endif
