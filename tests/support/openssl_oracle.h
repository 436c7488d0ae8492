// OpenSSL's libcrypto as the independent oracle of the tests: key
// generation, signature verification, raw RSA and big-number arithmetic
// (openssl_keys.cpp), digests, MACs, ciphers and Base64 on byte strings
// (openssl_bytes.cpp), and SSH encodings of its numbers written here
// without the code under test.
#ifndef KEYFERRY_TESTS_SUPPORT_OPENSSL_ORACLE_H
#define KEYFERRY_TESTS_SUPPORT_OPENSSL_ORACLE_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pubkey/bignum.h"
#include "tests/support/hex.h"  // BytesOf
#include "tests/support/wire_bytes.h"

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

std::string FingerprintHex(const Bytes& digest);  // "xx:xx:..."

// PKCS #1 v1.5 SHA-1 verification by OpenSSL. s is taken exactly as given:
// OpenSSL refuses one that is not as long as the modulus.
bool OsslRsaVerify(const OsslRsa& key, const Bytes& data, const Bytes& s);
// input^d mod n by OpenSSL's raw RSA decryption (input < n).
BnPtr OsslRsaRawPrivate(const OsslRsa& key, const BIGNUM* input);
// DSA verification over SHA-1 of data with r and s as numbers.
bool OsslDsaVerify(const OsslDsa& key, const Bytes& data, const Bytes& r, const Bytes& s);

Bytes RandomBytes(size_t n);

// ---- On byte strings ----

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
// "ssh-dss": 40-byte r||s over SHA-1; "ecdsa-sha2-nistp256|384|521":
// string (mpint r, mpint s) over SHA-256|384|512) with OpenSSL against a
// public blob.
bool OracleVerifySsh2(const Bytes& publicBlob, const Bytes& data, const Bytes& signature);

// ---- ECDSA over the NIST curves ----

struct OracleEcCurve {
    const char* keyName;      // "ecdsa-sha2-nistp256"
    const char* sshCurve;     // "nistp256"
    const char* opensslName;  // "P-256"
    int nid;
    int fieldBytes;      // 32, 48, 66
    const char* digest;  // "SHA256", ...
};
// The curve of any of its three names, or null.
const OracleEcCurve* FindOracleEcCurve(const std::string& name);
// The digest called digestName (OpenSSL's name) of data.
Bytes OracleDigest(const char* digestName, const Bytes& data);
// A random key: d (fieldBytes bytes) and its uncompressed point.
struct OracleEcKey {
    Bytes d, point;
};
OracleEcKey OracleGenerateEc(const OracleEcCurve& curve);
// d G, uncompressed.
Bytes OraclePublicPoint(const OracleEcCurve& curve, const Bytes& d);
// OpenSSL's ECDSA verification over the curve's hash of data; r and s as
// big-endian magnitudes. False for a point OpenSSL refuses.
bool OracleEcdsaVerify(const OracleEcCurve& curve, const Bytes& point, const Bytes& data, const Bytes& r,
                       const Bytes& s);
// OpenSSL's (random-nonce) ECDSA signature; r and s minimal big-endian.
void OracleEcdsaSign(const OracleEcCurve& curve, const Bytes& d, const Bytes& data, Bytes* r, Bytes* s);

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
// random 160-bit prime q (the key checks want q prime), 1 < g < p, a
// random 0 < x < q and y = g^x mod p.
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
