// ECDSA keys over the NIST curves and the "ecdsa-sha2-nistp256",
// "ecdsa-sha2-nistp384" and "ecdsa-sha2-nistp521" key algorithms (RFC
// 5656): public point Q = d G, signatures over SHA-256, -384, -512 with
// deterministic nonces (RFC 6979).
//
// Every public point is validated when it is read (uncompressed, both
// coordinates below p, on the curve, so not the identity); a private key
// is accepted only when 0 < d < n and d G is the public point. Signing
// neither branches on nor indexes memory by d or the nonce; the one
// exception is the retry of RFC 6979 when a candidate nonce is not in
// 1 .. n-1 (or gives r = 0 or s = 0), which tells only that a value that is
// thrown away was out of range.
#ifndef KEYFERRY_PUBKEY_ECDSA_H
#define KEYFERRY_PUBKEY_ECDSA_H

#include <cstdint>

#include "pubkey/ec_curve.h"
#include "pubkey/key_algorithm.h"

extern const KeyAlgorithm kEcdsaNistP256Algorithm;
extern const KeyAlgorithm kEcdsaNistP384Algorithm;
extern const KeyAlgorithm kEcdsaNistP521Algorithm;

constexpr int kEcMaxPointBytes = 1 + 2 * kEcMaxBytes;  // 133

// A key record; freed with ReleaseEcdsaKey (which wipes it).
struct EcdsaKey {
    const EcCurve* curve;
    unsigned char point[kEcMaxPointBytes];  // Q, uncompressed, 1 + 2 * fieldBytes bytes
    EcPoint q;                              // Q in Montgomery form
    bool hasPrivate;
    EcResidue d;  // plain residue mod n; zero for a public-only key
};

// A new public key on curve from its uncompressed point encoding, or null
// when the point does not pass validation.
EcdsaKey* NewEcdsaPublicKey(const EcCurve* curve, const unsigned char* point, int32_t length);

// Makes key private with the scalar given as a big-endian magnitude of
// length bytes (any number of leading zero bytes). False, the key left
// public, when d is 0, d >= n or d G is not the key's point. The range and
// the point are checked without a branch on d; only the verdict is taken.
bool EcdsaSetPrivateScalar(EcdsaKey* key, const unsigned char* bytes, int32_t length);

// Wipes and frees key; null does nothing.
void ReleaseEcdsaKey(EcdsaKey* key);

// The curve's hash of data into digest (curve->digestBytes bytes).
void EcdsaHash(const EcCurve* curve, const unsigned char* data, int32_t length, unsigned char* digest);

// One signing attempt with the nonce k (plain, n.limbs limbs below
// 2^nbits): r = x(k G) mod n, s = k^-1 (e + r d) mod n with e from the
// digest. Returns true when k was in 1 .. n-1 and neither r nor s is 0,
// the signature then being valid; decided by masks, with no branch on d,
// k or the digest. r and s are plain residues mod n.
bool EcdsaSignWithNonce(const EcCurve* curve, const EcLimb* d, const unsigned char* digest, int digestLength,
                        const EcLimb* k, EcLimb* r, EcLimb* s);

// The RFC 6979 signature of a digest: candidates from EcdsaNonceNext until
// EcdsaSignWithNonce succeeds (a retry has probability below 2^-32 for
// P-256 and far less for the others; after 64 misses it gives up, false).
bool EcdsaSignDigest(const EcCurve* curve, const EcLimb* d, const unsigned char* digest, int digestLength,
                     EcLimb* r, EcLimb* s);

// True when (r, s), plain numbers below 2^(8 * fieldBytes), is a valid
// signature of the digest under the public point q: 1 <= r, s < n and
// x(u1 G + u2 Q) mod n = r. Public data; not constant time.
bool EcdsaVerifyDigest(const EcCurve* curve, const EcPoint* q, const unsigned char* digest, int digestLength,
                       const EcLimb* r, const EcLimb* s);

// New signature blob (string key name, string (mpint r, mpint s)) over
// data, its size in *length; null for a key without its private part.
unsigned char* EcdsaSign(const EcdsaKey* key, const unsigned char* data, int32_t dataLength, int32_t* length);

// True when signature is such a blob, of the key's own name, holding
// exactly two non-negative mpints, and valid for data.
bool EcdsaVerifySignature(const EcdsaKey* key, const unsigned char* signature, int32_t signatureLength,
                          const unsigned char* data, int32_t dataLength);

#endif
