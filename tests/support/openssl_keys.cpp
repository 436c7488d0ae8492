/*
 * Makes RSA and DSA keys through OpenSSL's EVP interface and copies their numbers out, so tests
 * can hand the same key to other code and let OpenSSL judge the result. Around that sit
 * conversions between BIGNUMs, big-endian bytes and the Bignum type, and helpers that append SSH
 * fields to a byte vector. Setup errors abort through Check, while the verify functions report a
 * bad signature as false.
 */
#include "tests/support/openssl_oracle.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Ends the whole process instead of failing one test, so code after a Check may rely on its
// condition.
void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "OpenSSL oracle failed: %s\n", what);
        abort();
    }
}

// Starting from null makes OpenSSL allocate a new BIGNUM, which the returned pointer then owns
// independently of pkey.
BnPtr GetParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, name);
    return BnPtr(bn);
}

// Lets unique_ptr release a context on every return path.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes ownership of pkey and reads its numbers.
OsslRsa RsaOf(EVP_PKEY* pkey) {
    OsslRsa key;
    // Ownership moves first; the raw pointer stays usable below because key keeps the object
    // alive.
    key.pkey.reset(pkey);
    key.n = GetParam(pkey, OSSL_PKEY_PARAM_RSA_N);
    key.e = GetParam(pkey, OSSL_PKEY_PARAM_RSA_E);
    key.d = GetParam(pkey, OSSL_PKEY_PARAM_RSA_D);
    key.p = GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    key.q = GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    key.iqmp = GetParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return key;
}

}  // namespace

OsslRsa GenerateRsa(int bits) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "rsa keygen init");
    Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1, "rsa bits");
    EVP_PKEY* pkey = nullptr;
    Check(EVP_PKEY_generate(ctx.get(), &pkey) == 1, "rsa generate");
    OsslRsa key = RsaOf(pkey);
    Check(BN_num_bits(key.n.get()) == bits, "rsa modulus size");
    return key;
}

// The key must hold all the private RSA numbers, because RsaOf aborts on one that is absent.
OsslRsa LoadRsaPem(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    Check(file != nullptr, path.c_str());
    EVP_PKEY* pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    Check(pkey != nullptr, "rsa pem");
    return RsaOf(pkey);
}

// Builds a key from two primes directly, which also works for sizes below the minimum of OpenSSL's
// own RSA key generation. Only the numbers are filled in, not key.pkey, so the result does not
// suit OsslRsaVerify or OsslRsaRawPrivate.
OsslRsa AssembleSmallRsa(int bits) {
    BN_CTX* bnctx = BN_CTX_new();
    OsslRsa key;
    for (;;) {
        BnPtr p(BN_new()), q(BN_new());
        // OpenSSL's primes have their top two bits set, so the product has
        // exactly the sum of their sizes.
        Check(BN_generate_prime_ex(p.get(), (bits + 1) / 2, 0, nullptr, nullptr, nullptr) == 1, "prime p");
        Check(BN_generate_prime_ex(q.get(), bits / 2, 0, nullptr, nullptr, nullptr) == 1, "prime q");
        BnPtr n(BN_new());
        BN_mul(n.get(), p.get(), q.get(), bnctx);
        if (BN_num_bits(n.get()) != bits || BN_cmp(p.get(), q.get()) == 0) {
            continue;
        }
        BnPtr e = BnFromWord(65537);
        BnPtr p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new());
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mul(phi.get(), p1.get(), q1.get(), bnctx);
        BnPtr d(BN_mod_inverse(nullptr, e.get(), phi.get(), bnctx));
        // No inverse exists when 65537 shares a factor with (p - 1)(q - 1), so new primes are
        // drawn.
        if (!d) {
            continue;
        }
        // Swapping leaves n and d unchanged but has to precede iqmp. With primes 11 and 13, p
        // becomes 13 and q 11, and iqmp is 6, since 6 * 11 = 66 = 5 * 13 + 1.
        if (BN_cmp(p.get(), q.get()) < 0) {
            std::swap(p, q);
        }
        key.iqmp.reset(BN_mod_inverse(nullptr, q.get(), p.get(), bnctx));
        key.n = std::move(n);
        key.e = std::move(e);
        key.d = std::move(d);
        key.p = std::move(p);
        key.q = std::move(q);
        break;
    }
    BN_CTX_free(bnctx);
    return key;
}

// Works in two stages: the first context generates the domain parameters p, q and g, the second a
// key pair under them.
OsslDsa GenerateDsa(int pbits, int qbits) {
    CtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    Check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1, "dsa paramgen init");
    Check(EVP_PKEY_CTX_set_dsa_paramgen_type(pctx.get(), "fips186_2") == 1, "dsa type");
    Check(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), pbits) == 1, "dsa pbits");
    Check(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), qbits) == 1, "dsa qbits");
    EVP_PKEY* params = nullptr;
    Check(EVP_PKEY_generate(pctx.get(), &params) == 1, "dsa paramgen");
    PkeyPtr paramsOwner(params);
    CtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    Check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1, "dsa keygen init");
    EVP_PKEY* pkey = nullptr;
    Check(EVP_PKEY_generate(kctx.get(), &pkey) == 1, "dsa keygen");
    OsslDsa key;
    key.pkey.reset(pkey);
    key.p = GetParam(pkey, OSSL_PKEY_PARAM_FFC_P);
    key.q = GetParam(pkey, OSSL_PKEY_PARAM_FFC_Q);
    key.g = GetParam(pkey, OSSL_PKEY_PARAM_FFC_G);
    key.y = GetParam(pkey, OSSL_PKEY_PARAM_PUB_KEY);
    key.x = GetParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    // Aborts unless p and q have exactly the requested bit lengths.
    Check(BN_num_bits(key.p.get()) == pbits && BN_num_bits(key.q.get()) == qbits, "dsa sizes");
    return key;
}

// Returns an independent copy, so the caller keeps ownership of x.
BnPtr Bn(const BIGNUM* x) {
    return BnPtr(BN_dup(x));
}

// Reads big-endian; leading zeros have no effect and an empty vector gives zero.
BnPtr BnFromBytes(const Bytes& bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

BnPtr BnFromWord(unsigned long value) {
    BnPtr bn(BN_new());
    BN_set_word(bn.get(), value);
    return bn;
}

// Gives the shortest big-endian form: 65537 becomes 01 00 01, and zero an empty vector.
Bytes BnBytes(const BIGNUM* x) {
    Bytes out(static_cast<size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, out.data());
    return out;
}

// Left-pads with zeros to a fixed width, so 5 at length 4 becomes 00 00 00 05. A number too large
// for length aborts.
Bytes BnBytesPadded(const BIGNUM* x, int length) {
    Bytes out(static_cast<size_t>(length));
    Check(BN_bn2binpad(x, out.data(), length) == length, "pad");
    return out;
}

Bignum ToBignum(const BIGNUM* x) {
    Bytes bytes = BnBytes(x);
    return BignumFromBigEndian(bytes.data(), static_cast<int32_t>(bytes.size()));
}

BnPtr FromBignum(const BignumWord* x) {
    Bytes bytes;
    // Walks from the highest byte down to build big-endian order. A 9-bit number starts at (9 + 7)
    // / 8 - 1 = 1; for bit length 0 the start is -1, so the loop is skipped and the result is
    // zero.
    for (int32_t i = (BignumBitLength(x) + 7) / 8 - 1; i >= 0; i--) {
        bytes.push_back(static_cast<unsigned char>(BignumGetByte(x, i)));
    }
    return BnFromBytes(bytes);
}

void AppendUint32(Bytes* out, uint32_t value) {
    Bytes field = U32(value);
    out->insert(out->end(), field.begin(), field.end());
}

void AppendString(Bytes* out, const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    Bytes field = Str(Bytes(bytes, bytes + length));
    out->insert(out->end(), field.begin(), field.end());
}

void AppendString(Bytes* out, const std::string& text) {
    AppendString(out, text.data(), text.size());
}

// An SSH mpint is signed, so a number whose top bit is set gets a zero byte in front to stay
// positive: 80 is sent as 00 80.
void AppendMpint(Bytes* out, const BIGNUM* x) {
    Bytes bytes = BnBytes(x);
    if (bytes.empty() || (bytes[0] & 0x80) != 0) {
        bytes.insert(bytes.begin(), 0);
    }
    AppendString(out, bytes.data(), bytes.size());
}

// Writes a 16-bit count of bits, not bytes, then the number without padding. 65537 has 17 bits and
// becomes 00 11 01 00 01. The bit length must fit in 16 bits.
void AppendSsh1Integer(Bytes* out, const BIGNUM* x) {
    int bits = BN_num_bits(x);
    out->push_back(static_cast<unsigned char>(bits >> 8));
    out->push_back(static_cast<unsigned char>(bits));
    Bytes bytes = BnBytes(x);
    out->insert(out->end(), bytes.begin(), bytes.end());
}

std::string FingerprintHex(const Bytes& digest) {
    std::string text;
    // Two hex digits and the NUL from snprintf. The bytes 0a ff give "0a:ff".
    char two[3];
    for (size_t i = 0; i < digest.size(); i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        if (i > 0) {
            text += ':';
        }
        text += two;
    }
    return text;
}

// EVP_PKEY_verify takes a digest, not the message, so data is hashed first. Naming SHA-1 on the
// context makes OpenSSL expect the matching PKCS #1 digest prefix.
bool OsslRsaVerify(const OsslRsa& key, const Bytes& data, const Bytes& s) {
    Bytes digest = OracleSha1(data);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
    Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "rsa verify init");
    Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "rsa padding");
    Check(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1, "rsa md");
    return EVP_PKEY_verify(ctx.get(), s.data(), s.size(), digest.data(), digest.size()) == 1;
}

// Computes input^d mod n with no padding scheme. That mode takes a block of exactly the modulus
// length, hence the padded input, and a value not below n fails and aborts.
BnPtr OsslRsaRawPrivate(const OsslRsa& key, const BIGNUM* input) {
    int size = BN_num_bytes(key.n.get());
    Bytes in = BnBytesPadded(input, size);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
    Check(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1, "rsa decrypt init");
    Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1, "rsa no padding");
    size_t outLength = static_cast<size_t>(size);
    Bytes out(outLength);
    Check(EVP_PKEY_decrypt(ctx.get(), out.data(), &outLength, in.data(), in.size()) == 1, "rsa decrypt");
    out.resize(outLength);
    return BnFromBytes(out);
}

bool OsslDsaVerify(const OsslDsa& key, const Bytes& data, const Bytes& r, const Bytes& s) {
    DSA_SIG* sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    // A null pointer makes i2d_DSA_SIG allocate the buffer, which OPENSSL_free releases below. DER
    // is needed because EVP_DigestVerify does not take r and s separately.
    unsigned char* der = nullptr;
    int derLength = i2d_DSA_SIG(sig, &der);
    DSA_SIG_free(sig);
    Check(derLength > 0, "dsa der");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Check(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key.pkey.get()) == 1, "dsa verify init");
    // Hashes data itself, unlike the RSA path above. Both 0 and negative results count as not
    // verified.
    int result = EVP_DigestVerify(md, der, static_cast<size_t>(derLength), data.data(), data.size());
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    return result == 1;
}

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    Check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "rand");
    return out;
}
