// RSA keys: the record of an "ssh-rsa" key and of an SSH-1 key, the SSH-1
// public forms and fingerprint, the private-key operation, the consistency
// check and the "ssh-rsa" key algorithm.
#ifndef KEYFERRY_PUBKEY_RSA_H
#define KEYFERRY_PUBKEY_RSA_H

#include <cstdint>

#include "bignum.h"
#include "key_types.h"

// A new record is all zero/null; it owns its numbers and its comment.
struct RsaKey {
    int32_t bits;          // as stored with an SSH-1 key; 0 for SSH-2 keys
    int32_t modulusBytes;  // byte count of n as read from an SSH-1 structure
    Bignum modulus;
    Bignum exponent;
    Bignum privateExponent;  // null for a public-only key
    Bignum p;                // after RsaCheckKey: the larger prime
    Bignum q;                // after RsaCheckKey: the smaller prime
    Bignum iqmp;             // q^-1 mod p
    char* comment;           // SSH-1 keys only
};

// Field order of the SSH-1 public key form being read.
enum RsaSsh1Order {
    kRsaExponentFirst,  // the agent's remove-key message
    kRsaModulusFirst,   // SSH-1 key files and the agent's add-key message
};

extern const KeyAlgorithm kSshRsaAlgorithm;

int32_t ReadSsh1PublicKey(const unsigned char* data, int32_t length, RsaKey* key, RsaSsh1Order order);
unsigned char* Ssh1PublicBlob(const RsaKey* key, int32_t* length);
int32_t Ssh1PublicBlobLength(const unsigned char* data, int32_t length);
void Ssh1Fingerprint(const RsaKey* key, char* buffer, int32_t capacity);
Bignum RsaPrivateOperation(const BignumWord* input, const RsaKey* key);
bool RsaCheckKey(RsaKey* key);
void ReleaseRsaKeyFields(RsaKey* key);
void ReleaseRsaKey(RsaKey* key);

#endif
