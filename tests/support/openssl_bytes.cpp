/*
 * Produces expected values through OpenSSL and checks signatures with it, taking and returning
 * plain byte vectors. Numbers pass through BIGNUMs and come back big-endian. SSH signature checks
 * split the blobs with BlobReader, then call RSA, DSA or ECDSA according to the key name; the
 * curve table supplies the NID, field size and digest for the EC work. Later functions build RSA
 * and DSA numbers that satisfy the key equations without prime RSA factors or a prime DSA p.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RSA, DSA and DES calls are the simplest oracle
#include "tests/support/openssl_oracle.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>

#include "tests/support/hex.h"

// EVP_DecodeBlock counts each '=' as a decoded zero byte, so the padding is counted and cut off
// afterwards. For "QUI=" it returns 3, pad is 1, and the two bytes 41 42 remain.
Bytes OracleBase64Decode(const std::string& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << "bad Base64 in test data";
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The 8 spare characters cover a last partial group and the NUL that EVP_EncodeBlock writes. Four
// bytes reserve 12 characters, use 8 plus the NUL, and the resize trims the string to 8.
std::string OracleBase64Encode(const Bytes& bytes) {
    std::string out(bytes.size() / 3 * 4 + 8, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes OracleSha1(const Bytes& data) {
    Bytes out(20);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

Bytes OracleHmacSha1(const Bytes& key, const Bytes& data) {
    Bytes out(20);
    unsigned int n = 20;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

Bytes OracleMd5(const Bytes& data) {
    Bytes out(16);
    MD5(data.data(), data.size(), out.data());
    return out;
}

// Uses a zero IV and no padding, so data must be a multiple of 16 bytes and the result has the
// same length. The key must supply 32 bytes.
Bytes OracleAes256CbcEncrypt(const Bytes& key32, const Bytes& data) {
    Bytes out(data.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {0};
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key32.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Three separate CBC passes, each with its own chain: encrypt with the first key half, decrypt
// with the second, encrypt with the first again. Data must be a multiple of 8 bytes, because
// DES_ncbc_encrypt writes whole blocks into buffers of exactly data.size().
Bytes OracleTripleDesInnerCbcEncrypt(const Bytes& key16, const Bytes& data) {
    DES_cblock k1, k2;
    std::memcpy(k1, key16.data(), 8);
    std::memcpy(k2, key16.data() + 8, 8);
    DES_key_schedule s1, s2;
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    Bytes a(data.size()), b(data.size()), c(data.size());
    DES_cblock iv;
    std::memset(iv, 0, 8);
    DES_ncbc_encrypt(data.data(), a.data(), static_cast<long>(data.size()), &s1, &iv, DES_ENCRYPT);
    // DES_ncbc_encrypt leaves the last cipher block in iv, so each pass has to reset it or it
    // would continue the chain of the pass before.
    std::memset(iv, 0, 8);
    DES_ncbc_encrypt(a.data(), b.data(), static_cast<long>(data.size()), &s2, &iv, DES_DECRYPT);
    std::memset(iv, 0, 8);
    DES_ncbc_encrypt(b.data(), c.data(), static_cast<long>(data.size()), &s1, &iv, DES_ENCRYPT);
    return c;
}

// Takes the second space-separated field. In "ssh-rsa QUJD me" the spaces are at 7 and 12, so the
// 4 characters from 8 are decoded; without a trailing comment the field runs to the end of the
// line.
Bytes OpenSshLineBlob(const std::string& line) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    return OracleBase64Decode(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
}

namespace {

// Test-side reader of the blob strings; only what the oracle needs.
struct BlobReader {
    // Only a reference is held, so the vector must outlive the reader.
    const Bytes& bytes;
    size_t pos = 0;
    bool ok = true;
    Bytes Next() {
        // A failure is sticky: once ok is false each later call returns empty, so callers can read
        // several fields and test ok once. pos never passes the end, which keeps this unsigned
        // subtraction from wrapping.
        if (!ok || bytes.size() - pos < 4) { ok = false; return {}; }
        size_t n = (size_t(bytes[pos]) << 24) | (size_t(bytes[pos + 1]) << 16) | (size_t(bytes[pos + 2]) << 8) |
                   bytes[pos + 3];
        pos += 4;
        // Compares against the bytes left instead of adding n to pos. The input 00 00 00 02 41 42
        // gives n = 2, returns 41 42 and leaves pos at 6.
        if (bytes.size() - pos < n) { ok = false; return {}; }
        Bytes out(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
        pos += n;
        return out;
    }
};

// A new BIGNUM for an OpenSSL call that takes ownership of it.
BIGNUM* OwnedBn(const Bytes& b) { return BnFromBytes(b).release(); }

}  // namespace

// Both blobs start with the algorithm name and the two must be equal. Malformed fields, unknown
// names and signatures that do not verify all return false.
bool OracleVerifySsh2(const Bytes& publicBlob, const Bytes& data, const Bytes& signature) {
    BlobReader pub{publicBlob};
    BlobReader sig{signature};
    const Bytes nameBytes = pub.Next();
    const std::string name(nameBytes.begin(), nameBytes.end());
    if (sig.Next() != nameBytes) return false;
    Bytes digest = OracleSha1(data);
    if (name == "ssh-rsa") {
        // The declarators run left to right, so their order is the wire order: e comes before n in
        // the blob, while RSA_set0_key takes n first.
        Bytes e = pub.Next(), n = pub.Next(), s = sig.Next();
        if (!pub.ok || !sig.ok) return false;
        RSA* rsa = RSA_new();
        RSA_set0_key(rsa, OwnedBn(n), OwnedBn(e), nullptr);
        size_t size = static_cast<size_t>(RSA_size(rsa));
        if (s.size() > size) { RSA_free(rsa); return false; }
        // RSA_verify wants exactly the modulus length, so a shorter signature gets its leading
        // zeros back. With a 128-byte modulus, a 127-byte s gets one zero byte in front.
        Bytes padded(size - s.size(), 0);
        padded.insert(padded.end(), s.begin(), s.end());
        int ok = RSA_verify(NID_sha1, digest.data(), 20, padded.data(), static_cast<unsigned>(padded.size()), rsa);
        RSA_free(rsa);
        return ok == 1;
    }
    if (name == "ssh-dss") {
        Bytes p = pub.Next(), q = pub.Next(), g = pub.Next(), y = pub.Next(), rs = sig.Next();
        // The DSA signature is r and s as 20 bytes each with no length fields, hence exactly 40.
        if (!pub.ok || !sig.ok || rs.size() != 40) return false;
        DSA* dsa = DSA_new();
        DSA_set0_pqg(dsa, OwnedBn(p), OwnedBn(q), OwnedBn(g));
        DSA_set0_key(dsa, OwnedBn(y), nullptr);
        DSA_SIG* ds = DSA_SIG_new();
        // The set0 calls hand the BIGNUMs to ds and dsa, so the two frees below release them too.
        DSA_SIG_set0(ds, BN_bin2bn(rs.data(), 20, nullptr), BN_bin2bn(rs.data() + 20, 20, nullptr));
        int ok = DSA_do_verify(digest.data(), 20, ds, dsa);
        DSA_SIG_free(ds);
        DSA_free(dsa);
        return ok == 1;
    }
    const OracleEcCurve* curve = FindOracleEcCurve(name);
    if (curve != nullptr) {
        // The signature's second string is itself a blob holding r and s, so it needs a reader of
        // its own. The key blob repeats the curve name, which must agree with the one found
        // through the key name.
        Bytes curveName = pub.Next(), point = pub.Next(), inner = sig.Next();
        if (!pub.ok || !sig.ok || std::string(curveName.begin(), curveName.end()) != curve->sshCurve) return false;
        BlobReader values{inner};
        Bytes r = values.Next(), s = values.Next();
        if (!values.ok) return false;
        return OracleEcdsaVerify(*curve, point, data, r, s);
    }
    return false;
}

// Accepts any of the three spellings in a row, so "nistp256" and "P-256" give the same entry. The
// table is static: the pointer stays valid and must not be freed. Unknown names give nullptr.
const OracleEcCurve* FindOracleEcCurve(const std::string& name) {
    static const OracleEcCurve kCurves[] = {
        {"ecdsa-sha2-nistp256", "nistp256", "P-256", NID_X9_62_prime256v1, 32, "SHA256"},
        {"ecdsa-sha2-nistp384", "nistp384", "P-384", NID_secp384r1, 48, "SHA384"},
        {"ecdsa-sha2-nistp521", "nistp521", "P-521", NID_secp521r1, 66, "SHA512"},
    };
    for (const OracleEcCurve& curve : kCurves) {
        if (name == curve.keyName || name == curve.sshCurve || name == curve.opensslName) return &curve;
    }
    return nullptr;
}

Bytes OracleDigest(const char* digestName, const Bytes& data) {
    const EVP_MD* md = EVP_get_digestbyname(digestName);
    EXPECT_NE(md, nullptr) << digestName;
    // Sized for the largest digest, then cut to the length OpenSSL reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

// A point that does not decode onto the curve gives false, just like a bad signature. r and s may
// carry leading zeros, since they are read as numbers.
bool OracleEcdsaVerify(const OracleEcCurve& curve, const Bytes& point, const Bytes& data, const Bytes& r,
                       const Bytes& s) {
    EC_KEY* key = EC_KEY_new_by_curve_name(curve.nid);
    EC_POINT* q = EC_POINT_new(EC_KEY_get0_group(key));
    bool ok = EC_POINT_oct2point(EC_KEY_get0_group(key), q, point.data(), point.size(), nullptr) == 1 &&
              EC_KEY_set_public_key(key, q) == 1;
    if (ok) {
        Bytes digest = OracleDigest(curve.digest, data);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, OwnedBn(r), OwnedBn(s));
        // ECDSA_do_verify returns -1 on error and 0 on mismatch, so only 1 may count as success.
        ok = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, key) == 1;
        ECDSA_SIG_free(sig);
    }
    // A rejected point or signature can leave entries in OpenSSL's error queue; clearing them
    // keeps them from being blamed on a later call.
    ERR_clear_error();
    EC_POINT_free(q);
    EC_KEY_free(key);
    return ok;
}

// Signing needs only the private scalar, so no public point is set. The nonce is random, so
// repeated calls give different r and s; both come back without leading zeros and may be shorter
// than the field.
void OracleEcdsaSign(const OracleEcCurve& curve, const Bytes& d, const Bytes& data, Bytes* r, Bytes* s) {
    EC_KEY* key = EC_KEY_new_by_curve_name(curve.nid);
    BnPtr priv = BnFromBytes(d);
    EXPECT_EQ(EC_KEY_set_private_key(key, priv.get()), 1);
    Bytes digest = OracleDigest(curve.digest, data);
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key);
    EXPECT_NE(sig, nullptr);
    *r = BnBytes(ECDSA_SIG_get0_r(sig));
    *s = BnBytes(ECDSA_SIG_get0_s(sig));
    // r and s belong to sig, so they must be copied out before this call.
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
}

OracleEcKey OracleGenerateEc(const OracleEcCurve& curve) {
    EC_KEY* key = EC_KEY_new_by_curve_name(curve.nid);
    EXPECT_EQ(EC_KEY_generate_key(key), 1);
    OracleEcKey out;
    // Padded to the field size, so d has a fixed length even when its top bytes are zero.
    out.d = BnBytesPadded(EC_KEY_get0_private_key(key), curve.fieldBytes);
    out.point = OraclePublicPoint(curve, out.d);
    EC_KEY_free(key);
    return out;
}

// Multiplies the curve's generator by d and writes the uncompressed form: a 04 byte, then X and Y
// at full field width. That is 1 + 2 * 32 = 65 bytes for P-256 and 133 for P-521.
Bytes OraclePublicPoint(const OracleEcCurve& curve, const Bytes& d) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(curve.nid);
    EC_POINT* q = EC_POINT_new(group);
    BnPtr scalar = BnFromBytes(d);
    EXPECT_EQ(EC_POINT_mul(group, q, scalar.get(), nullptr, nullptr, nullptr), 1);
    Bytes point(1 + 2 * static_cast<size_t>(curve.fieldBytes));
    EXPECT_EQ(EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr),
              point.size());
    EC_POINT_free(q);
    EC_GROUP_free(group);
    return point;
}

// Drops an optional "0x" and allows an odd digit count: "0x10001" becomes "010001", then 01 00 01.
Bytes HexToBytes(std::string hex) {
    if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
    return NumberFromHex(hex);
}

Bytes OracleModExp(const Bytes& x, const Bytes& e, const Bytes& n) {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr r(BN_new());
    // The BnFromBytes temporaries live until the end of this full expression, so their raw
    // pointers stay valid during the call.
    BN_mod_exp(r.get(), BnFromBytes(x).get(), BnFromBytes(e).get(), BnFromBytes(n).get(), ctx);
    BN_CTX_free(ctx);
    return BnBytes(r.get());
}

// Adds (p - 1)(q - 1) to e, giving a larger exponent with the same effect modulo p * q when p and
// q are distinct primes. For e = 3, p = 5, q = 11 the result is 3 + 4 * 10 = 43.
Bytes OracleExponentPlusPhi(const Bytes& e, const Bytes& p, const Bytes& q) {
    return OracleAdd(e, OracleMultiply(OracleSubtract(p, {1}), OracleSubtract(q, {1})));
}

Bytes DumpValue(const std::string& dump, const std::string& name) {
    size_t at = dump.find(name + "=");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return {};
    size_t start = at + name.size() + 1;
    size_t end = dump.find('\n', start);
    // If the value is on the last line with no newline, end is npos and the oversized count makes
    // substr take the rest.
    return HexToBytes(dump.substr(start, end - start));
}

namespace {

// Applies op to the numbers a and b; the result as bytes.
template <typename Op>
Bytes Combine(const Bytes& a, const Bytes& b, Op op) {
    // The result is written without leading zeros or sign, so zero comes back as an empty vector.
    BN_CTX* ctx = BN_CTX_new();
    BnPtr r(BN_new());
    op(r.get(), BnFromBytes(a).get(), BnFromBytes(b).get(), ctx);
    BN_CTX_free(ctx);
    return BnBytes(r.get());
}

}  // namespace

Bytes OracleAdd(const Bytes& a, const Bytes& b) {
    return Combine(a, b, [](BIGNUM* r, BIGNUM* x, BIGNUM* y, BN_CTX*) { BN_add(r, x, y); });
}

Bytes OracleMultiply(const Bytes& a, const Bytes& b) {
    return Combine(a, b, [](BIGNUM* r, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) { BN_mul(r, x, y, ctx); });
}

// Needs a >= b, because the conversion back to bytes drops the sign.
Bytes OracleSubtract(const Bytes& a, const Bytes& b) {
    return Combine(a, b, [](BIGNUM* r, BIGNUM* x, BIGNUM* y, BN_CTX*) { BN_sub(r, x, y); });
}

Bytes OracleRandomNumber(int bits) {
    BIGNUM* x = BN_new();
    // The top bit is forced to one, so the number has exactly the requested bit length.
    BN_rand(x, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    Bytes out = BnBytes(x);
    BN_free(x);
    return out;
}

// p and q are random odd numbers, not tested for primality, which avoids a prime search. The
// result satisfies n = p * q, e * d = 1 mod lcm(p - 1, q - 1) and iqmp * q = 1 mod p, but is not a
// working RSA key in general.
OracleRsaNumbers OracleConsistentRsa(int bits) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *p1 = BN_new(), *q1 = BN_new(),
           *g = BN_new(), *lambda = BN_new(), *d = nullptr, *iqmp = nullptr;
    BN_set_word(e, 65537);
    for (;;) {
        // Top two bits set: the product has exactly the sum of the sizes.
        BN_rand(p, (bits + 1) / 2, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
        BN_rand(q, bits / 2, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
        // Puts the larger factor in p before anything is derived from the pair, since iqmp is the
        // inverse of q modulo p.
        if (BN_cmp(p, q) < 0) BN_swap(p, q);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_gcd(g, p1, q1, ctx);
        BN_mul(lambda, p1, q1, ctx);
        BN_div(lambda, nullptr, lambda, g, ctx);  // lcm(p - 1, q - 1)
        // Releases the inverses of a rejected round; both are null the first time, which BN_free
        // accepts.
        BN_free(d);
        BN_free(iqmp);
        d = BN_mod_inverse(nullptr, e, lambda, ctx);
        iqmp = BN_mod_inverse(nullptr, q, p, ctx);
        ERR_clear_error();
        // An inverse is null when the numbers share a factor, so such a pair is drawn again.
        if (d != nullptr && iqmp != nullptr && BN_cmp(p, q) != 0) break;
    }
    BN_mul(n, p, q, ctx);
    EXPECT_EQ(BN_num_bits(n), bits);
    OracleRsaNumbers out{BnBytes(n), BnBytes(e), BnBytes(d), BnBytes(p), BnBytes(q), BnBytes(iqmp)};
    for (BIGNUM* x : {p, q, n, e, p1, q1, g, lambda, d, iqmp}) BN_free(x);
    BN_CTX_free(ctx);
    return out;
}

// Only q is prime here; p is just a random odd number of pbits bits. y = g^x mod p holds, but g is
// not chosen to have order q, so signatures need not verify.
OracleDsaNumbers OracleConsistentDsa(int pbits) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new(), *x = BN_new(), *y = BN_new();
    BN_rand(p, pbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_generate_prime_ex(q, 160, 0, nullptr, nullptr, nullptr);  // a DSA key's q is prime
    // Redraws until g lies in 2 to p - 1; the loop below likewise keeps x in 1 to q - 1.
    do {
        BN_rand_range(g, p);
    } while (BN_cmp(g, BN_value_one()) <= 0);
    do {
        BN_rand_range(x, q);
    } while (BN_is_zero(x));
    BN_mod_exp(y, g, x, p, ctx);
    OracleDsaNumbers out{BnBytes(p), BnBytes(q), BnBytes(g), BnBytes(y), BnBytes(x)};
    for (BIGNUM* b : {p, q, g, x, y}) BN_free(b);
    BN_CTX_free(ctx);
    return out;
}
