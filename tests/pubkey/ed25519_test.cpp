// Ed25519 against OpenSSL's libcrypto (the RFC 8032 vectors are in
// ed25519_vectors_test.cpp): public keys and signatures equal byte for
// byte, verification both ways,
// and the decoding of public points against square roots OpenSSL computes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "pubkey/ed25519.h"
#include "pubkey/edwards25519.h"
#include "tests/support/openssl_oracle.h"
#include "pubkey/scalar25519.h"

namespace {

// Derives the public key from the seed on each call, because Ed25519Sign takes both and the public
// key is hashed into the signature. The result is R (32 bytes) followed by s (32 bytes), and an
// empty message goes in with length 0.
Bytes Sign(const Bytes& seed, const Bytes& message) {
    unsigned char publicKey[32];
    Ed25519PublicFromSeed(publicKey, seed.data());
    Bytes signature(64);
    Ed25519Sign(signature.data(), seed.data(), publicKey, message.data(), static_cast<int32_t>(message.size()));
    return signature;
}

// Neither the signature's nor the key's length is passed on, so callers must hand in at least 64
// and 32 bytes. The message length has to fit an int32_t.
bool Verify(const Bytes& signature, const Bytes& publicKey, const Bytes& message) {
    return Ed25519Verify(signature.data(), publicKey.data(), message.data(), static_cast<int32_t>(message.size()));
}

// OpenSSL's Ed25519.
Bytes OsslPublic(const Bytes& seed) {
    // OpenSSL's raw Ed25519 private key is the 32-byte seed itself, so both implementations start
    // from the same input.
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Bytes out(32);
    // In and out: the room in the buffer going in, the bytes written coming back.
    size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length), 1);
    return out;
}

Bytes OsslSign(const Bytes& seed, const Bytes& message) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes out(64);
    size_t length = out.size();
    // The digest argument stays null because Ed25519 fixes its own hash. It must also be signed in
    // one EVP_DigestSign call, since the message is hashed twice and cannot be streamed through
    // updates.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context, out.data(), &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(context);
    return out;
}

bool OsslVerify(const Bytes& signature, const Bytes& publicKey, const Bytes& message) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    // A key OpenSSL will not build counts as a refusal, so callers see one kind of false.
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
    // negative values, which would convert to true.
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

TEST(Ed25519, EqualsOpenSslForRandomSeedsAndMessages) {
    for (int i = 0; i < 200; i++) {
        const Bytes seed = RandomBytes(32);
        // 301 is 7 * 43, so the lengths are multiples of 7 from 0 to 294 and start again after 43
        // rounds: i = 42 gives 294, i = 43 gives 0. The empty message therefore comes up several
        // times, and the longer ones span more than one 128-byte SHA-512 block.
        const Bytes message = RandomBytes(static_cast<size_t>(i * 7 % 301));
        // The inputs differ on each run, so a failure has to print them to be repeatable.
        SCOPED_TRACE(ToHex(seed) + " / " + ToHex(message));
        unsigned char derived[32];
        Ed25519PublicFromSeed(derived, seed.data());
        const Bytes publicKey(derived, derived + 32);
        // Stops the test on a mismatch: the public key goes into the signature hash, so each later
        // comparison would fail for the same cause.
        ASSERT_EQ(publicKey, OsslPublic(seed));
        const Bytes ours = Sign(seed, message);
        const Bytes theirs = OsslSign(seed, message);
        // Ed25519 derives its nonce from the seed and the message, which is why two
        // implementations can be compared byte for byte.
        ASSERT_EQ(ours, theirs);
        EXPECT_TRUE(OsslVerify(ours, publicKey, message));
        EXPECT_TRUE(Verify(theirs, publicKey, message));
        // One flipped bit anywhere in the signature or the message: both refuse.
        Bytes bad = theirs;
        // Over 200 rounds each of the 64 bytes is hit, R in 0 to 31 and s in 32 to 63. As 64 is a
        // multiple of 8, a given byte gets the same bit each time: i = 41 and i = 105 both flip
        // bit 1 of byte 41.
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
    // The unchanged signature must pass first, so that the refusals below can be put down to the
    // new s alone.
    ASSERT_TRUE(Verify(signature, publicKey, message));
    const Bytes order = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
    unsigned carry = 0;
    // Adds L to s in place, lowest byte first. A byte sum is at most 255 + 255 + 1 = 511, so the
    // carry is 0 or 1.
    for (int i = 0; i < 32; i++) {
        unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    // s is below L and L is below 2^253, so s + L stays below 2^254 and fits the 32 bytes. A carry
    // here would mean the stored value is not s + L.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ScalarIsCanonical(signature.data() + 32));
    EXPECT_FALSE(Verify(signature, publicKey, message));
    EXPECT_FALSE(OsslVerify(signature, publicKey, message));
    // The boundary itself: L is already out of range, so the comparison has to be strict.
    EXPECT_FALSE(ScalarIsCanonical(order.data()));
}

// For y = 0 .. 99 with either sign bit: the point decodes exactly when
// (y^2 - 1) / (d y^2 + 1) has a square root mod p (OpenSSL's BN_mod_sqrt),
// except x = 0 with the sign bit set. y = p, p + 1 and 2^255 - 1 (not
// below p) never decode.
TEST(Ed25519, PublicPointsDecodeExactlyWhenOnTheCurve) {
    BN_CTX* context = BN_CTX_new();
    BnPtr p(BN_new()), d(BN_new());
    // p = 2^255 - 19, built from a zero number by setting bit 255 and subtracting 19.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    BnPtr numerator(BN_new()), denominator(BN_new());
    BN_set_word(numerator.get(), 121665);
    // p - 121665 stands for -121665 and keeps the numerator non-negative. Dividing by 121666 is
    // then a multiplication by its inverse mod p.
    BN_sub(numerator.get(), p.get(), numerator.get());
    BN_set_word(denominator.get(), 121666);
    BN_mod_inverse(denominator.get(), denominator.get(), p.get(), context);
    BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), context);
    int decoded = 0, refused = 0;
    for (unsigned long y = 0; y < 100; y++) {
        BnPtr yy(BnFromWord(y)), u(BN_new()), v(BN_new()), x2(BN_new()), x(BN_new());
        BN_mod_sqr(yy.get(), yy.get(), p.get(), context);
        // For y = 0 this wraps to p - 1 instead of going negative. The quotient is then -1, which
        // has a root because p is 1 mod 4, so y = 0 decodes with either sign.
        BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), context);
        BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), context);
        BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), context);
        // The inverse exists for each y: d y^2 = -1 would need -1/d to be a square, but d is not a
        // square mod p while -1 is.
        BN_mod_inverse(v.get(), v.get(), p.get(), context);
        BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), context);
        const bool hasRoot = BN_mod_sqrt(x.get(), x2.get(), p.get(), context) != nullptr;
        for (unsigned sign = 0; sign < 2; sign++) {
            // The encoding is little-endian, so a y below 100 fits in byte 0 and the rest stays
            // zero. The sign of x travels in the top bit of byte 31.
            unsigned char encoding[32] = {static_cast<unsigned char>(y)};
            encoding[31] = static_cast<unsigned char>(sign << 7);
            // Zero has no second root to select. In this range that concerns y = 1, where u is 0:
            // sign 0 must decode and sign 1 must not.
            const bool expected = hasRoot && !(BN_is_zero(x2.get()) && sign == 1);
            EXPECT_EQ(Ed25519PublicKeyDecodes(encoding), expected) << "y " << y << " sign " << sign;
            (expected ? decoded : refused)++;
        }
    }
    // Of the 200 encodings, more than 50 must fall on each side, so a decoder that accepts or
    // refuses nearly everything cannot agree by luck.
    EXPECT_GT(decoded, 50);
    EXPECT_GT(refused, 50);
    BN_CTX_free(context);
    // Reduced mod p the first two would be 0 and 1, which decode in the loop above, so their
    // refusal has to come from the range of y and not from the curve equation.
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
        // Scalars are little-endian while BnFromBytes reads big-endian, so the bytes are reversed
        // first. The order above is written big-endian for the same reason.
        Bytes big(little.rbegin(), little.rend());
        return BnFromBytes(big);
    };
    for (int i = 0; i < 100; i++) {
        Bytes wide = RandomBytes(64);
        // 2^512 - 1, the largest input, and then zero replace the random value in the first two
        // rounds.
        if (i == 0) wide.assign(64, 0xff);
        if (i == 1) wide.assign(64, 0);
        unsigned char reduced[32];
        ScalarReduce64(reduced, wide.data());
        BnPtr expected(BN_new());
        BN_mod(expected.get(), littleToBn(wide).get(), order.get(), context);
        // BN_mod yields a value from 0 to L - 1, so equality also shows that the result is fully
        // reduced and not merely congruent.
        EXPECT_EQ(BN_cmp(littleToBn(Bytes(reduced, reduced + 32)).get(), expected.get()), 0) << ToHex(wide);
        // a b + c mod L for three 32-byte values.
        const Bytes a = RandomBytes(32), b = RandomBytes(32), c = RandomBytes(32);
        unsigned char combined[32];
        // The inputs are not reduced first. L is just above 2^252, so about 15 of 16 random values
        // exceed it, and a b + c can take up nearly 512 bits.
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
