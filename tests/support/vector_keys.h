// Keyferry numbers and keys made from the hex text of the key vectors, for
// the tests and benchmarks that need the core's own forms of them.
#ifndef KEYFERRY_TESTS_SUPPORT_VECTOR_KEYS_H
#define KEYFERRY_TESTS_SUPPORT_VECTOR_KEYS_H

#include "pubkey/bignum.h"
#include "pubkey/dss.h"
#include "pubkey/rsa.h"

struct RsaVector;  // key_vectors.h
struct DsaVector;

// A new Bignum of the number written in hex (any count of digits); the
// caller releases it with BignumRelease.
Bignum BignumFromHex(const char* hex);

// New keys holding the vector's numbers directly (no check run); released
// with ReleaseRsaKey / ReleaseDssKey.
RsaKey* RsaKeyFromVector(const RsaVector& v);
DssKey* DssKeyFromVector(const DsaVector& v);

#endif
