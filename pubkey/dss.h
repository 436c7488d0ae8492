// DSA keys and the "ssh-dss" key algorithm.
#ifndef KEYFERRY_PUBKEY_DSS_H
#define KEYFERRY_PUBKEY_DSS_H

#include "bignum.h"
#include "key_types.h"

// A new record is all null; it owns its numbers.
struct DssKey {
    Bignum p;
    Bignum q;
    Bignum g;
    Bignum y;
    Bignum x;  // null for a public-only key
};

extern const KeyAlgorithm kSshDssAlgorithm;

#endif
