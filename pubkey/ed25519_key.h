// Ed25519 keys and the "ssh-ed25519" key algorithm.
//
// Public blob: string "ssh-ed25519", string 32-byte point. Private blob
// (PPK files): string holding the 32-byte seed, exactly 32 bytes; bytes
// after it (a file's padding) are ignored. Agent key fields: string 32-byte
// public point, string 64 bytes of seed then public point. Signature blob:
// string "ssh-ed25519", string 64 bytes; the digest choice of a sign
// request does not apply (sign gives the one form for every hash). Every public point must
// decode (Ed25519PublicKeyDecodes), and a private key is taken only when
// its seed gives its public point.
#ifndef KEYFERRY_PUBKEY_ED25519_KEY_H
#define KEYFERRY_PUBKEY_ED25519_KEY_H

#include "pubkey/key_algorithm.h"

// A key record; it owns nothing but its bytes, wiped on release.
struct Ed25519Key {
    unsigned char publicKey[32];
    unsigned char seed[32];
    bool hasSeed;  // false for a public-only key
};

// The "ssh-ed25519" key algorithm; its key data is an Ed25519Key.
extern const KeyAlgorithm kSshEd25519Algorithm;
constexpr char kSshEd25519Name[] = "ssh-ed25519";
constexpr int kEd25519KeyBits = 256;  // as ssh-keygen -l counts them

#endif
