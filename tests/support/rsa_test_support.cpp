/*
 * Supplies the RSA tests with OpenSSL keys and converts them: to SSH blobs through the Append
 * helpers, to an RsaKey through ToBignum, to hex text through BN_bn2hex. The static map in
 * CachedRsa owns the keys it returns; the other functions only read the key they are given.
 */
#include "tests/support/rsa_test_support.h"

#include <openssl/bn.h>

#include <cctype>
#include <map>
#include <utility>

#include "framework/base/memory.h"

const OsslRsa& CachedRsa(int bits, int index) {
    // A std::map does not move its elements on insertion, so references returned earlier stay
    // valid as more keys are added.
    static std::map<std::pair<int, int>, OsslRsa> cache;
    auto found = cache.find({bits, index});
    if (found != cache.end()) {
        return found->second;
    }
    OsslRsa key = GenerateRsa(bits);
    // Swapping the factors leaves n, e and d valid, but iqmp is q^-1 mod p and depends on their
    // order.
    if (BN_cmp(key.p.get(), key.q.get()) < 0) {
        std::swap(key.p, key.q);
        BN_CTX* ctx = BN_CTX_new();
        key.iqmp.reset(BN_mod_inverse(nullptr, key.q.get(), key.p.get(), ctx));
        BN_CTX_free(ctx);
    }
    return cache.emplace(std::make_pair(bits, index), std::move(key)).first->second;
}

Bytes RsaPublicBlob(const OsslRsa& key) {
    Bytes blob;
    AppendString(&blob, "ssh-rsa");
    AppendMpint(&blob, key.e.get());
    AppendMpint(&blob, key.n.get());
    return blob;
}

Bytes RsaPrivateBlob(const OsslRsa& key) {
    Bytes blob;
    for (const BIGNUM* x : {key.d.get(), key.p.get(), key.q.get(), key.iqmp.get()}) {
        AppendMpint(&blob, x);
    }
    return blob;
}

Bytes RsaAgentFields(const OsslRsa& key) {
    Bytes fields;
    for (const BIGNUM* x : {key.n.get(), key.e.get(), key.d.get(), key.iqmp.get(), key.p.get(), key.q.get()}) {
        AppendMpint(&fields, x);
    }
    return fields;
}

RsaKey* RsaKeyFromOssl(const OsslRsa& key) {
    RsaKey* rsa = AllocZeroedOf<RsaKey>();
    rsa->modulus = ToBignum(key.n.get());
    rsa->exponent = ToBignum(key.e.get());
    rsa->privateExponent = ToBignum(key.d.get());
    rsa->p = ToBignum(key.p.get());
    rsa->q = ToBignum(key.q.get());
    rsa->iqmp = ToBignum(key.iqmp.get());
    return rsa;
}

std::string HexOf(const BIGNUM* x) {
    char* hex = BN_bn2hex(x);
    std::string text(hex);
    OPENSSL_free(hex);
    // BN_bn2hex writes whole bytes: 65537 comes as "010001" and is cut to "10001". A zero has no
    // other digit to start from, so it becomes "0".
    size_t first = text.find_first_not_of('0');
    text = (first == std::string::npos) ? "0" : text.substr(first);
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}
