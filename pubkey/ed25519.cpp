// Ed25519 (RFC 8032) over edwards25519.cpp, scalar25519.cpp and SHA-512.
#include "pubkey/ed25519.h"

#include <cstring>

#include "pubkey/edwards25519.h"
#include "framework/base/memory.h"
#include "pubkey/scalar25519.h"
#include "crypto/sha512.h"

namespace {

// SHA-512 of the seed: the clamped secret scalar in the low half, the
// nonce prefix in the high half.
void ExpandSeed(unsigned char expanded[64], const unsigned char seed[32]) {
    Sha512Once(seed, 32, expanded);
    // Clears the low three bits, making the scalar a multiple of the cofactor 8: 0xff becomes
    // 0xf8.
    expanded[0] &= 248;
    // With bit 255 clear the top hexadecimal digit is at most 7, so the carry in
    // EdwardsBaseMultiply brings it to 8 at most, the largest multiple its table holds.
    expanded[31] &= 127;
    expanded[31] |= 64;
}

// SHA-512(first || second || message) mod L.
void HashToScalar(unsigned char out[32], const unsigned char* first, size_t firstLength, const unsigned char* second,
                  size_t secondLength, const unsigned char* message, int32_t length) {
    Sha512Hasher hasher;
    unsigned char digest[64];
    Sha512Begin(&hasher);
    Sha512Add(&hasher, first, firstLength);
    Sha512Add(&hasher, second, secondLength);
    Sha512Add(&hasher, message, static_cast<size_t>(length));
    Sha512Finish(&hasher, digest);
    ScalarReduce64(out, digest);
    // In the nonce call this digest determines the secret r, so it must not stay on the stack.
    WipeMemory(digest, sizeof digest);
}

}  // namespace

void Ed25519PublicFromSeed(unsigned char publicKey[32], const unsigned char seed[32]) {
    unsigned char expanded[64];
    ExpandSeed(expanded, seed);
    EdwardsPoint A;
    EdwardsBaseMultiply(&A, expanded);
    EdwardsEncode(publicKey, &A);
    WipeMemory(expanded, sizeof expanded);
    WipeMemory(&A, sizeof A);
}

void Ed25519Sign(unsigned char signature[64], const unsigned char seed[32], const unsigned char publicKey[32],
                 const unsigned char* message, int32_t length) {
    unsigned char expanded[64];
    unsigned char nonce[32];
    unsigned char k[32];
    ExpandSeed(expanded, seed);
    // The nonce comes from the secret prefix and the message, so the same seed and message give
    // the same signature. The unused first part is passed as null with length 0.
    HashToScalar(nonce, nullptr, 0, expanded + 32, 32, message, length);  // r
    EdwardsPoint R;
    EdwardsBaseMultiply(&R, nonce);
    unsigned char encodedR[32];
    EdwardsEncode(encodedR, &R);
    // k binds R and the public key as given; a publicKey from another seed yields a signature that
    // does not verify.
    HashToScalar(k, encodedR, 32, publicKey, 32, message, length);
    std::memcpy(signature, encodedR, 32);
    ScalarMultiplyAdd(signature + 32, k, expanded, nonce);  // s = r + k a mod L
    WipeMemory(expanded, sizeof expanded);
    WipeMemory(nonce, sizeof nonce);
    WipeMemory(k, sizeof k);
    WipeMemory(&R, sizeof R);
    WipeMemory(encodedR, sizeof encodedR);
}

bool Ed25519Verify(const unsigned char signature[64], const unsigned char publicKey[32],
                   const unsigned char* message, int32_t length) {
    EdwardsPoint A, R;
    // R is decoded just to refuse bytes that are no point; the comparison at the end uses its
    // encoding.
    if (!EdwardsDecode(&A, publicKey) || !EdwardsDecode(&R, signature)) return false;
    // Without this, s + L would pass as a second signature for the same message, since [L]B is the
    // neutral point.
    if (!ScalarIsCanonical(signature + 32)) return false;
    unsigned char k[32];
    HashToScalar(k, signature, 32, publicKey, 32, message, length);
    EdwardsPoint check;
    EdwardsPublicCombination(&check, signature + 32, k, &A);  // [s]B - [k]A
    unsigned char encoded[32];
    EdwardsEncode(encoded, &check);
    // An early-exit comparison is enough here, as the signature, key and message are public.
    return std::memcmp(encoded, signature, 32) == 0;
}

bool Ed25519PublicKeyDecodes(const unsigned char publicKey[32]) {
    // The decoded point is dropped; just the verdict matters.
    EdwardsPoint A;
    return EdwardsDecode(&A, publicKey);
}
