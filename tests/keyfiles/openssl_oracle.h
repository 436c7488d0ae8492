// OpenSSL libcrypto as the independent judge of the key-file tests: digests,
// ciphers and signature checks computed by a second implementation.
#ifndef KEYFERRY_TESTS_KEYFILES_OPENSSL_ORACLE_H
#define KEYFERRY_TESTS_KEYFILES_OPENSSL_ORACLE_H

#include <string>

#include "test_support.h"

Bytes OracleBase64Decode(const std::string& text);
std::string OracleBase64Encode(const Bytes& bytes);
Bytes OracleSha1(const Bytes& data);
Bytes OracleHmacSha1(const Bytes& key, const Bytes& data);
Bytes OracleMd5(const Bytes& data);
// AES-256-CBC, zero IV, no padding; data.size() a multiple of 16.
Bytes OracleAes256CbcEncrypt(const Bytes& key32, const Bytes& data);
// SSH-1 inner-CBC triple DES with K1 = key[0..7], K2 = key[8..15], K3 = K1;
// data.size() a multiple of 8.
Bytes OracleTripleDesInnerCbcEncrypt(const Bytes& key16, const Bytes& data);

// The public blob of an OpenSSH public key line ("ssh-rsa AAAA... comment").
Bytes OpenSshLineBlob(const std::string& line);

// Checks an SSH-2 signature blob ("ssh-rsa": PKCS #1 v1.5 over SHA-1;
// "ssh-dss": 40-byte r||s over SHA-1) with OpenSSL against a public blob.
bool OracleVerifySsh2(const Bytes& publicBlob, const Bytes& data, const Bytes& signature);

// A big-endian magnitude from hexadecimal text ("0x..." accepted).
Bytes HexToBytes(std::string hex);
// x^e mod n on big-endian magnitudes, minimal big-endian result.
Bytes OracleModExp(const Bytes& x, const Bytes& e, const Bytes& n);

// e + (p-1)(q-1): another exponent that fits the same RSA primes.
Bytes OracleExponentPlusPhi(const Bytes& e, const Bytes& p, const Bytes& q);

// The numbers of an RSA key with a modulus of exactly bits bits that passes
// every consistency test (n = p q with p > q, e * d = 1 mod p - 1 and mod
// q - 1, iqmp = q^-1 mod p), e = 65537. The factors are random odd numbers,
// not primes: the test does not look for primality, and this takes well
// under a second at sizes where finding primes takes minutes.
struct OracleRsaNumbers {
    Bytes n, e, d, p, q, iqmp;
};
OracleRsaNumbers OracleConsistentRsa(int bits);

// DSA numbers with a random odd p of exactly pbits bits (not a prime), a
// random 160-bit q, 1 < g < p, a random 0 < x < q and y = g^x mod p.
struct OracleDsaNumbers {
    Bytes p, q, g, y, x;
};
OracleDsaNumbers OracleConsistentDsa(int pbits);

// a + b, a * b and a - b (a >= b) on big-endian magnitudes.
Bytes OracleAdd(const Bytes& a, const Bytes& b);
Bytes OracleMultiply(const Bytes& a, const Bytes& b);
Bytes OracleSubtract(const Bytes& a, const Bytes& b);
// A random number of exactly bits bits.
Bytes OracleRandomNumber(int bits);

// One "name=0x..." value of a puttygen text dump.
Bytes DumpValue(const std::string& dump, const std::string& name);

#endif
