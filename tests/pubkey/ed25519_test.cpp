// Ed25519 against the RFC 8032 section 7.1 vectors and OpenSSL's libcrypto:
// public keys and signatures equal byte for byte, verification both ways,
// and the decoding of public points against square roots OpenSSL computes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "ed25519.h"
#include "edwards25519.h"
#include "openssl_oracle.h"
#include "scalar25519.h"

namespace {

struct Vector {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

Bytes Sign(const Bytes& seed, const Bytes& message) {
    unsigned char publicKey[32];
    Ed25519PublicFromSeed(publicKey, seed.data());
    Bytes signature(64);
    Ed25519Sign(signature.data(), seed.data(), publicKey, message.data(), static_cast<int32_t>(message.size()));
    return signature;
}

bool Verify(const Bytes& signature, const Bytes& publicKey, const Bytes& message) {
    return Ed25519Verify(signature.data(), publicKey.data(), message.data(), static_cast<int32_t>(message.size()));
}

// OpenSSL's Ed25519.
Bytes OsslPublic(const Bytes& seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Bytes out(32);
    size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length), 1);
    return out;
}

Bytes OsslSign(const Bytes& seed, const Bytes& message) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes out(64);
    size_t length = out.size();
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context, out.data(), &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(context);
    return out;
}

bool OsslVerify(const Bytes& signature, const Bytes& publicKey, const Bytes& message) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

TEST(Ed25519, Rfc8032Vectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Bytes seed = FromHex(v.seed), publicKey = FromHex(v.publicKey), message = FromHex(v.message);
        unsigned char derived[32];
        Ed25519PublicFromSeed(derived, seed.data());
        EXPECT_EQ(ToHex(derived, 32), v.publicKey);
        EXPECT_EQ(ToHex(Sign(seed, message)), v.signature);
        EXPECT_TRUE(Verify(FromHex(v.signature), publicKey, message));
    }
}

TEST(Ed25519, EqualsOpenSslForRandomSeedsAndMessages) {
    for (int i = 0; i < 200; i++) {
        const Bytes seed = RandomBytes(32);
        const Bytes message = RandomBytes(static_cast<size_t>(i * 7 % 301));
        SCOPED_TRACE(ToHex(seed) + " / " + ToHex(message));
        unsigned char derived[32];
        Ed25519PublicFromSeed(derived, seed.data());
        const Bytes publicKey(derived, derived + 32);
        ASSERT_EQ(publicKey, OsslPublic(seed));
        const Bytes ours = Sign(seed, message);
        const Bytes theirs = OsslSign(seed, message);
        ASSERT_EQ(ours, theirs);
        EXPECT_TRUE(OsslVerify(ours, publicKey, message));
        EXPECT_TRUE(Verify(theirs, publicKey, message));
        // One flipped bit anywhere in the signature or the message: both refuse.
        Bytes bad = theirs;
        bad[static_cast<size_t>(i % 64)] ^= static_cast<unsigned char>(1 << (i % 8));
        EXPECT_FALSE(Verify(bad, publicKey, message));
        EXPECT_FALSE(OsslVerify(bad, publicKey, message));
        if (!message.empty()) {
            Bytes otherMessage = message;
            otherMessage[0] ^= 0x80;
            EXPECT_FALSE(Verify(theirs, publicKey, otherMessage));
        }
    }
}

// s + L signs the same equation; it is refused for not being below L.
TEST(Ed25519, VerifyRefusesAnSOfTheGroupOrderOrMore) {
    const Bytes seed = RandomBytes(32), message = BytesOf("non-canonical s");
    Bytes signature = Sign(seed, message);
    unsigned char derived[32];
    Ed25519PublicFromSeed(derived, seed.data());
    const Bytes publicKey(derived, derived + 32);
    ASSERT_TRUE(Verify(signature, publicKey, message));
    const Bytes order = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ScalarIsCanonical(signature.data() + 32));
    EXPECT_FALSE(Verify(signature, publicKey, message));
    EXPECT_FALSE(OsslVerify(signature, publicKey, message));
    EXPECT_FALSE(ScalarIsCanonical(order.data()));
}

// For y = 0 .. 99 with either sign bit: the point decodes exactly when
// (y^2 - 1) / (d y^2 + 1) has a square root mod p (OpenSSL's BN_mod_sqrt),
// except x = 0 with the sign bit set. y = p, p + 1 and 2^255 - 1 (not
// below p) never decode.
TEST(Ed25519, PublicPointsDecodeExactlyWhenOnTheCurve) {
    BN_CTX* context = BN_CTX_new();
    BnPtr p(BN_new()), d(BN_new());
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    BnPtr numerator(BN_new()), denominator(BN_new());
    BN_set_word(numerator.get(), 121665);
    BN_sub(numerator.get(), p.get(), numerator.get());
    BN_set_word(denominator.get(), 121666);
    BN_mod_inverse(denominator.get(), denominator.get(), p.get(), context);
    BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), context);
    int decoded = 0, refused = 0;
    for (unsigned long y = 0; y < 100; y++) {
        BnPtr yy(BnFromWord(y)), u(BN_new()), v(BN_new()), x2(BN_new()), x(BN_new());
        BN_mod_sqr(yy.get(), yy.get(), p.get(), context);
        BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), context);
        BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), context);
        BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), context);
        BN_mod_inverse(v.get(), v.get(), p.get(), context);
        BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), context);
        const bool hasRoot = BN_mod_sqrt(x.get(), x2.get(), p.get(), context) != nullptr;
        for (unsigned sign = 0; sign < 2; sign++) {
            unsigned char encoding[32] = {static_cast<unsigned char>(y)};
            encoding[31] = static_cast<unsigned char>(sign << 7);
            const bool expected = hasRoot && !(BN_is_zero(x2.get()) && sign == 1);
            EXPECT_EQ(Ed25519PublicKeyDecodes(encoding), expected) << "y " << y << " sign " << sign;
            (expected ? decoded : refused)++;
        }
    }
    EXPECT_GT(decoded, 50);
    EXPECT_GT(refused, 50);
    BN_CTX_free(context);
    for (const char* hex : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
        EXPECT_FALSE(Ed25519PublicKeyDecodes(FromHex(hex).data())) << hex;
    }
    // y = 1 (x = 0) is the neutral point: it decodes (a public key of it
    // verifies nothing it did not sign).
    unsigned char neutral[32] = {1};
    EXPECT_TRUE(Ed25519PublicKeyDecodes(neutral));
}

// The scalar reduction against OpenSSL's BN_mod on random 64-byte values
// and the extremes.
TEST(Ed25519, ScalarReductionMatchesOpenSsl) {
    BN_CTX* context = BN_CTX_new();
    BnPtr order(BnFromBytes(FromHex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed")));
    auto littleToBn = [](const Bytes& little) {
        Bytes big(little.rbegin(), little.rend());
        return BnFromBytes(big);
    };
    for (int i = 0; i < 100; i++) {
        Bytes wide = RandomBytes(64);
        if (i == 0) wide.assign(64, 0xff);
        if (i == 1) wide.assign(64, 0);
        unsigned char reduced[32];
        ScalarReduce64(reduced, wide.data());
        BnPtr expected(BN_new());
        BN_mod(expected.get(), littleToBn(wide).get(), order.get(), context);
        EXPECT_EQ(BN_cmp(littleToBn(Bytes(reduced, reduced + 32)).get(), expected.get()), 0) << ToHex(wide);
        // a b + c mod L for three 32-byte values.
        const Bytes a = RandomBytes(32), b = RandomBytes(32), c = RandomBytes(32);
        unsigned char combined[32];
        ScalarMultiplyAdd(combined, a.data(), b.data(), c.data());
        BnPtr product(BN_new());
        BN_mul(product.get(), littleToBn(a).get(), littleToBn(b).get(), context);
        BN_add(product.get(), product.get(), littleToBn(c).get());
        BN_mod(product.get(), product.get(), order.get(), context);
        EXPECT_EQ(BN_cmp(littleToBn(Bytes(combined, combined + 32)).get(), product.get()), 0);
    }
    BN_CTX_free(context);
}

}  // namespace
