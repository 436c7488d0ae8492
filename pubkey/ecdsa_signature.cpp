// The arithmetic of ECDSA signing and verification.
#include <cstring>

#include "pubkey/ecdsa.h"
#include "pubkey/ec_field_ops.h"
#include "pubkey/ecdsa_nonce.h"
#include "framework/base/memory.h"
#include "crypto/sha256.h"
#include "crypto/sha384.h"
#include "crypto/sha512.h"

void EcdsaHash(const EcCurve* curve, const unsigned char* data, int32_t length, unsigned char* digest) {
    const size_t bytes = static_cast<size_t>(length);
    switch (curve->digestBytes) {
        case 32: Sha256Once(data, bytes, digest); break;
        case 48: Sha384Once(data, bytes, digest); break;
        default: Sha512Once(data, bytes, digest); break;
    }
}

bool EcdsaSignWithNonce(const EcCurve* curve, const EcLimb* d, const unsigned char* digest, int digestLength,
                        const EcLimb* k, EcLimb* r, EcLimb* s) {
    const EcModulus* n = &curve->n;
    // k in 1 .. n-1, by mask; an out-of-range k still runs every step below
    // (the arithmetic accepts any k below 2^nbits) and its result is dropped.
    const EcLimb kUsable = ~EcIsZeroMask(n, k) & EcLessMask(n, k, n->m);

    EcPoint point;
    EcBaseMultiply(curve, &point, k);
    EcResidue x, e, kMont, kInverse, dMont, rMont, sum;
    EcPointAffine(curve, &point, x, nullptr);  // k G is not the identity for a usable k
    // x < p < 2n for these curves, so one subtraction gives x mod n.
    EcReduceOnce(n, r, x);

    EcdsaDigestToScalar(curve, digest, digestLength, e);
    EcToMont(n, kMont, k);
    EcInvert(n, kInverse, kMont);
    EcToMont(n, dMont, d);
    EcToMont(n, rMont, r);
    EcToMont(n, e, e);
    EcMontMultiply(n, sum, rMont, dMont);  // r d
    EcAdd(n, sum, sum, e);                 // e + r d
    EcMontMultiply(n, sum, sum, kInverse);  // k^-1 (e + r d)
    EcFromMont(n, s, sum);

    const EcLimb usable = kUsable & ~EcIsZeroMask(n, r) & ~EcIsZeroMask(n, s);
    WipeMemory(&point, sizeof point);
    WipeMemory(x, sizeof x);
    WipeMemory(e, sizeof e);
    WipeMemory(kMont, sizeof kMont);
    WipeMemory(kInverse, sizeof kInverse);
    WipeMemory(dMont, sizeof dMont);
    WipeMemory(rMont, sizeof rMont);
    WipeMemory(sum, sizeof sum);
    EcWipeStack();
    return (usable & 1) != 0;
}

bool EcdsaVerifyDigest(const EcCurve* curve, const EcPoint* q, const unsigned char* digest, int digestLength,
                       const EcLimb* r, const EcLimb* s) {
    const EcModulus* n = &curve->n;
    if (EcIsZeroMask(n, r) || EcIsZeroMask(n, s) || !EcLessMask(n, r, n->m) || !EcLessMask(n, s, n->m)) {
        return false;
    }
    EcResidue e, w, u1, u2, x;
    EcdsaDigestToScalar(curve, digest, digestLength, e);
    EcToMont(n, w, s);
    EcInvert(n, w, w);             // s^-1 R
    EcMontMultiply(n, u1, e, w);   // e s^-1, plain
    EcMontMultiply(n, u2, r, w);   // r s^-1, plain
    EcPoint a, b;
    EcBaseMultiply(curve, &a, u1);
    EcScalarMultiply(curve, &b, q, u2);
    EcPointAdd(curve, &a, &a, &b);
    if (EcPointAffine(curve, &a, x, nullptr)) {
        return false;
    }
    EcReduceOnce(n, x, x);
    EcLimb differ = 0;
    for (int i = 0; i < n->limbs; i++) differ |= x[i] ^ r[i];
    return differ == 0;
}
