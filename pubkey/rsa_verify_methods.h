// Verifying an RSA signature of any of the three SSH methods ("ssh-rsa",
// "rsa-sha2-256", "rsa-sha2-512"), as a certificate authority's RSA key may
// have made it: the method is the one the signature blob names.
#ifndef KEYFERRY_PUBKEY_RSA_VERIFY_METHODS_H
#define KEYFERRY_PUBKEY_RSA_VERIFY_METHODS_H

#include <cstdint>

struct RsaKey;

// True when signature (string method name, string s, nothing after) is a
// valid PKCS #1 v1.5 signature of data under the public key (its modulus
// and exponent). Public data only; not constant time.
bool RsaVerifyAnyMethod(const RsaKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength);

#endif
