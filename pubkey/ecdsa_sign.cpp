// The retry loop of RFC 6979 signing, on its own: its one branch is on
// whether a candidate nonce was usable, the only decision signing takes on
// a value derived from the private scalar (the memcheck constant-time test
// names this function for exactly that reason).
#include "pubkey/ecdsa.h"
#include "pubkey/ecdsa_nonce.h"
#include "framework/base/memory.h"

namespace {

// A miss has probability below 2^-32 per candidate (P-256); this many in a
// row mean something is broken.
const int kMaxCandidates = 64;

}  // namespace

bool EcdsaSignDigest(const EcCurve* curve, const EcLimb* d, const unsigned char* digest, int digestLength,
                     EcLimb* r, EcLimb* s) {
    EcdsaNonceGenerator generator;
    EcdsaNonceBegin(&generator, curve, d, digest, digestLength);
    EcResidue k;
    bool done = false;
    for (int i = 0; i < kMaxCandidates && !done; i++) {
        EcdsaNonceNext(&generator, k);
        done = EcdsaSignWithNonce(curve, d, digest, digestLength, k, r, s);
    }
    WipeMemory(&generator, sizeof generator);
    WipeMemory(k, sizeof k);
    return done;
}
