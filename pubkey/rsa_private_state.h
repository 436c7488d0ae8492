// What the RSA private operation keeps per key record (internal to the RSA
// code): each prime's Montgomery context, the exponent halves, iqmp in
// form and the blinding pair, so that a signature pays for none of them.
#ifndef KEYFERRY_PUBKEY_RSA_PRIVATE_STATE_H
#define KEYFERRY_PUBKEY_RSA_PRIVATE_STATE_H

#include <atomic>

#include "pubkey/bignum.h"
#include "pubkey/montgomery_context.h"

struct RsaKey;

struct RsaPrivateState {
    // The numbers it was made from: a record whose numbers were replaced
    // since (RsaCheckKey exchanges p and q) gets a new state.
    const BignumWord* p;
    const BignumWord* q;
    const BignumWord* d;
    const BignumWord* iqmp;
    MontgomeryContext cp, cq;
    Bignum dp, dq;             // d mod (p - 1), d mod (q - 1)
    BignumWord* iqmpForm;      // iqmp in p's form, lp words
    // The blinding pair in each prime's form: r^e and r^-1 mod p (lp words)
    // and mod q (lq words). Squared after every use.
    BignumWord* blindP;
    BignumWord* unblindP;
    BignumWord* blindQ;
    BignumWord* unblindQ;
    std::atomic_flag busy;     // held while one operation uses the state
};

// A new state for the key, its blinding factor r drawn from the stream over
// d and input and inverted mod n (the one variable-time step); null when no
// factor turns up (no RSA key). The key is complete (n, e, d, p, q, iqmp
// present; n, p, q above 1).
RsaPrivateState* NewRsaPrivateState(const RsaKey* key, const BignumWord* input);
// Wipes and frees the state; null does nothing.
void ReleaseRsaPrivateState(RsaPrivateState* state);
// True when the state was made from the key's present numbers.
bool RsaPrivateStateMatches(const RsaPrivateState* state, const RsaKey* key);

#endif
