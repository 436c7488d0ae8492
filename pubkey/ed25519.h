// Ed25519 signatures (RFC 8032 section 5.1): the public key from a 32-byte
// seed, signing and verification. Signing takes the same steps and
// addresses whatever the seed and the message's nonce; every intermediate
// value is wiped before return.
#ifndef KEYFERRY_PUBKEY_ED25519_H
#define KEYFERRY_PUBKEY_ED25519_H

#include <cstdint>

constexpr int kEd25519KeyBytes = 32;
constexpr int kEd25519SignatureBytes = 64;

// The 32-byte public key of a seed.
void Ed25519PublicFromSeed(unsigned char publicKey[32], const unsigned char seed[32]);

// The 64-byte signature (R || s) of message (length >= 0 bytes; may be
// null when 0) under seed, whose public key is publicKey (the caller
// vouches that it belongs to seed).
void Ed25519Sign(unsigned char signature[64], const unsigned char seed[32], const unsigned char publicKey[32],
                 const unsigned char* message, int32_t length);

// True when signature is valid for message under publicKey: the key and R
// decode to points, s is below the group order, and [s]B = R + [k]A with
// k = SHA-512(R || A || message) mod L (compared as encodings).
bool Ed25519Verify(const unsigned char signature[64], const unsigned char publicKey[32],
                   const unsigned char* message, int32_t length);

// True when the 32 bytes decode to a curve point (y below p, on the curve).
bool Ed25519PublicKeyDecodes(const unsigned char publicKey[32]);

#endif
