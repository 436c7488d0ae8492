// DSA keys and the "ssh-dss" key algorithm.
//
// Only the 20-byte r and s of "ssh-dss" signatures are supported, so a key
// that can sign has a q of 2 to 160 bits; createKey and fromAgentFields
// refuse private keys whose q is 1 or wider than 160 bits, whose p is longer
// than kMaxKeyModulusBits (key_numbers.h), and unless 0 < x < q, g < p and
// y < p.
#ifndef KEYFERRY_PUBKEY_DSS_H
#define KEYFERRY_PUBKEY_DSS_H

#include <cstdint>

#include "pubkey/bignum.h"
#include "pubkey/key_algorithm.h"

// A new record is all null; it owns its numbers.
struct DssKey {
    Bignum p;
    Bignum q;
    Bignum g;
    Bignum y;
    Bignum x;  // null for a public-only key
};

// The "ssh-dss" key algorithm; its key data is a DssKey.
extern const KeyAlgorithm kSshDssAlgorithm;
constexpr char kSshDssName[] = "ssh-dss";

// Releases every non-null number, then the record. Null does nothing.
void ReleaseDssKey(DssKey* key);

// True when q can order 20-byte signature values: 1 < q < 2^160, in normal
// form.
bool IsDssSubgroupOrderUsable(const BignumWord* q);

// The fixed 29-character text that starts the derivation of k (hashed
// with its terminating zero, 30 bytes).
extern const char kDsaKGeneratorLabel[30];

// Derives the per-signature secret from x and the 20-byte SHA-1 digest of
// the message: candidate i = SHA-512(h || digest || i bytes "x") mod q,
// h = SHA-512(label and its zero || mpint x), the first candidate with an
// inverse mod q wins. On success *k and *kinv receive new Bignums (k
// trimmed) and the result is true. False, with nothing allocated, when q
// is not above 1 (or not in normal form), x is null, or no candidate has
// an inverse within a bounded number of tries (for a prime q that chance is
// below 2^-1000). Every digest and state is wiped.
bool DsaDeterministicK(const BignumWord* q, const BignumWord* x, const unsigned char digest[20], Bignum* k,
                       Bignum* kinv);

// New 55-byte "ssh-dss" signature blob of data; its size in *length. Null
// when the key lacks a number, has p = 0, or has a q that
// IsDssSubgroupOrderUsable refuses or that is even (no prime order but 2
// is, and 2 orders nothing worth signing with). Constant time in x and in
// the nonce (BignumPowModSecret's method, bignum.h): the nonce is
// DsaDeterministicK's k, taken by mask from the first two candidates, and
// its inverse is k^(q-2) mod q, which for the prime q of every DSA key is
// the inverse DsaDeterministicK finds (a private key whose q is not prime
// is refused when it is read or added).
unsigned char* DssSign(const DssKey* key, const unsigned char* data, int32_t dataLength, int32_t* length);

// True when signature (40 bytes r || s, or an "ssh-dss" blob) is valid for
// data under p, q, g, y. r and s must lie in 1 .. q-1.
bool DssVerifySignature(const DssKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength);

#endif
