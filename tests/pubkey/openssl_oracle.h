// OpenSSL's libcrypto as the independent oracle of the key tests: key
// generation, signature verification, raw RSA, MD5, and SSH encodings of
// its numbers written here without the code under test.
#ifndef KEYFERRY_TESTS_PUBKEY_OPENSSL_ORACLE_H
#define KEYFERRY_TESTS_PUBKEY_OPENSSL_ORACLE_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bignum.h"

using Bytes = std::vector<unsigned char>;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct OsslRsa {
    PkeyPtr pkey;  // null for keys assembled by hand
    BnPtr n, e, d, p, q, iqmp;  // iqmp = q^-1 mod p
};

struct OsslDsa {
    PkeyPtr pkey;
    BnPtr p, q, g, y, x;
};

OsslRsa GenerateRsa(int bits);
// An RSA private key from a PEM file (the fixtures in tests/fixtures/keys).
OsslRsa LoadRsaPem(const std::string& path);
// A key of exactly bits bits from two primes of about half that size and
// e = 65537, for sizes OpenSSL's key generation refuses.
OsslRsa AssembleSmallRsa(int bits);
OsslDsa GenerateDsa(int pbits, int qbits);

BnPtr Bn(const BIGNUM* x);                 // copy
BnPtr BnFromBytes(const Bytes& bytes);     // unsigned big-endian
BnPtr BnFromWord(unsigned long value);
Bytes BnBytes(const BIGNUM* x);            // minimal magnitude, empty for 0
Bytes BnBytesPadded(const BIGNUM* x, int length);

// Conversions between OpenSSL numbers and Bignum values (through bytes).
Bignum ToBignum(const BIGNUM* x);
BnPtr FromBignum(const BignumWord* x);

// SSH encodings, written independently.
void AppendUint32(Bytes* out, uint32_t value);
void AppendString(Bytes* out, const void* data, size_t length);
void AppendString(Bytes* out, const std::string& text);
void AppendMpint(Bytes* out, const BIGNUM* x);  // minimal, sign byte when needed
void AppendSsh1Integer(Bytes* out, const BIGNUM* x);

Bytes Md5(const Bytes& data);
Bytes Sha1(const Bytes& data);
std::string FingerprintHex(const Bytes& digest);  // "xx:xx:..."

// PKCS #1 v1.5 SHA-1 verification by OpenSSL. s is taken exactly as given:
// OpenSSL refuses one that is not as long as the modulus.
bool OsslRsaVerify(const OsslRsa& key, const Bytes& data, const Bytes& s);
// input^d mod n by OpenSSL's raw RSA decryption (input < n).
BnPtr OsslRsaRawPrivate(const OsslRsa& key, const BIGNUM* input);
// DSA verification over SHA-1 of data with r and s as numbers.
bool OsslDsaVerify(const OsslDsa& key, const Bytes& data, const Bytes& r, const Bytes& s);

Bytes RandomBytes(size_t n);
Bytes TextBytes(const std::string& text);

#endif
