// Scalars of edwards25519: integers mod the prime group order
// L = 2^252 + 27742317777372353535851937790883648493, as 32 bytes
// little-endian. The reductions take the same steps and addresses whatever
// the values (they run on secret nonces and keys).
#ifndef KEYFERRY_PUBKEY_SCALAR25519_H
#define KEYFERRY_PUBKEY_SCALAR25519_H

// out = in mod L, in being 64 bytes little-endian (a SHA-512 digest).
void ScalarReduce64(unsigned char out[32], const unsigned char in[64]);

// out = (a * b + c) mod L; a, b and c are any 32-byte little-endian values.
// out may alias an input.
void ScalarMultiplyAdd(unsigned char out[32], const unsigned char a[32], const unsigned char b[32],
                       const unsigned char c[32]);

// True when the 32 bytes little-endian are below L. For public values (a
// signature's s): it may stop early.
bool ScalarIsCanonical(const unsigned char s[32]);

#endif
