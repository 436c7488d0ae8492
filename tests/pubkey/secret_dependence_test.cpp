// The private-key operations under memcheck with their secrets marked
// undefined (secret_marks.h): any conditional jump or memory address that
// depends on a secret value is a memcheck error, which this test counts and
// which also fails the program in the memcheck tree (--error-exitcode).
// Outside valgrind the marks do nothing and the results are still checked
// against the key vectors and the unmarked run.
//
// Lengths are public: only value words are marked, never a Bignum's word 0.
// The constant-time pieces are checked directly with every input marked:
// BignumPowModSecret (base, exponent and modulus) and BignumRemainderSecret
// (d and p - 1). The whole signature paths then run with the key's secrets
// marked except where a piece that stays variable-time reads them (bignum.h
// lists those pieces):
// - the top words of p and q: the key's completeness check tests that they
//   are non-zero and that p and q are above 1 (that the key is usable);
// - d for RSA: it feeds only the blinding stream (SHA-512 of mpint d, whose
//   length follows d's top bits; the blinding factor it yields is drawn
//   once per key record and its inverse is taken by Euclid's variable-time
//   algorithm) and the exponent halves d mod (p - 1), d mod (q - 1), which
//   depend on the marked p and q and so stay marked themselves. The first
//   signature of a record makes its private state; the later ones use it
//   and square its blinding pair, with the state's numbers still marked;
// - the top word of x for DSA: the nonce stream hashes x as an mpint.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pubkey/bignum.h"
#include "pubkey/dss.h"
#include "tests/support/hex.h"
#include "tests/support/key_vectors.h"
#include "crypto/md5.h"
#include "framework/base/memory.h"
#include "pubkey/montgomery_context.h"
#include "pubkey/montgomery_sse2.h"
#include "pubkey/rsa.h"
#include "tests/support/secret_marks.h"
#include "tests/support/vector_keys.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Value words 1..L of x become secret; keepTop leaves word L public.
void MarkValueSecret(const BignumWord* x, bool keepTop = false) {
    const uint32_t words = x[0] - (keepTop && x[0] > 0 ? 1 : 0);
    MarkSecret(x + 1, words * sizeof(BignumWord));
}

void MarkValuePublic(const BignumWord* x) { MarkPublic(x + 1, x[0] * sizeof(BignumWord)); }

// Counts memcheck's errors over a scope of work.
class ErrorCount {
public:
    ErrorCount() : m_start(SecretDependenceErrors()) {}
    unsigned long New() const { return SecretDependenceErrors() - m_start; }

private:
    unsigned long m_start;
};

Bignum Clone(const BignumWord* x) { return BignumClone(x); }

// RSA-2048 and RSA-1024 vector keys (kRsaVectors: 1024, 1023, 2048 bits).
const int kRsaKeys[] = {2, 0};

TEST(SecretDependence, ExponentReductionTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (int index : kRsaKeys) {
        RsaKey* key = RsaKeyFromVector(kRsaVectors[index]);
        for (const BignumWord* prime : {key->p, key->q}) {
            Bignum primeMinusOne = Clone(prime);
            BignumDecrement(primeMinusOne);
            Bignum d = Clone(key->privateExponent);
            Bignum expected = BignumRemainder(d, primeMinusOne);
            MarkValueSecret(d);
            MarkValueSecret(primeMinusOne);
            ErrorCount errors;
            Bignum r = BignumRemainderSecret(d, primeMinusOne);
            const unsigned long found = errors.New();
            MarkValuePublic(r);
            MarkValuePublic(d);
            MarkValuePublic(primeMinusOne);
            EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, key " << index;
            EXPECT_EQ(BignumCompare(r, expected), 0);
            for (Bignum x : {r, expected, d, primeMinusOne}) BignumRelease(x);
        }
        ReleaseRsaKey(key);
    }
}

// One CRT half of a test key: base the key's challenge mod the prime,
// exponent d mod (prime - 1).
struct CrtHalf {
    int index;
    const RsaKey* key;
    const BignumWord* prime;
    Bignum exponent;
    Bignum base;
};

// half(h) for both halves of every test key; h's numbers are released after.
template <typename Half>
void ForEachCrtHalf(Half half) {
    for (int index : kRsaKeys) {
        const RsaVector& v = kRsaVectors[index];
        RsaKey* key = RsaKeyFromVector(v);
        Bignum input = BignumFromHex(v.challenge);
        for (const BignumWord* prime : {key->p, key->q}) {
            Bignum primeMinusOne = Clone(prime);
            BignumDecrement(primeMinusOne);
            Bignum exponent = BignumRemainder(key->privateExponent, primeMinusOne);
            Bignum base = BignumRemainder(input, prime);
            half(CrtHalf{index, key, prime, exponent, base});
            for (Bignum x : {exponent, base, primeMinusOne}) BignumRelease(x);
        }
        BignumRelease(input);
        ReleaseRsaKey(key);
    }
}

TEST(SecretDependence, ExponentiationTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    ForEachCrtHalf([](const CrtHalf& h) {
        const int index = h.index;
        const BignumWord* prime = h.prime;
        Bignum exponent = h.exponent;
        Bignum base = h.base;
        Bignum expected = BignumPowMod(base, exponent, prime);

        Bignum m = Clone(prime);
        MarkValueSecret(base);
        MarkValueSecret(exponent);
        MarkValueSecret(m);
        ErrorCount errors;
        Bignum r = BignumPowModSecret(base, exponent, m);
        const unsigned long found = errors.New();
        MarkValuePublic(r);
        EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, key " << index;
        MarkValuePublic(base);
        MarkValuePublic(exponent);
        MarkValuePublic(m);
        EXPECT_EQ(BignumCompare(r, expected), 0);

        for (Bignum x : {r, m, expected}) BignumRelease(x);
    });
}

#if defined(KEYFERRY_MONTGOMERY_SSE2)
// The SSE2 exponentiations (the i686 build's choice where the processor
// has SSE2), with either multiplication (AVX2 where the processor has it), called directly: this build's context takes the 64-bit limbs.
// Base and modulus secret for both (the public one raises the secret
// blinding factor to e), the exponent for the secret one too: RSA's halves
// (5-bit windows) and a DSA nonce's length (5 words, 4-bit windows).
TEST(SecretDependence, Sse2ExponentiationTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    ForEachCrtHalf([](const CrtHalf& h) {
        const int index = h.index;
        const RsaKey* key = h.key;
        const BignumWord* prime = h.prime;
        Bignum full = h.exponent;
        Bignum base = h.base;
        Bignum nonce = BignumAlloc(5);
        for (int32_t i = 1; i <= 5; ++i) nonce[i] = full[i];
        Bignum m = Clone(prime);
        const int32_t len = static_cast<int32_t>(m[0]);
        ASSERT_TRUE(MontgomerySse2Fits(len));
        for (int kernel = 0; kernel < (ProcessorHasAvx2Multiply() ? 2 : 1); ++kernel)
        for (const BignumWord* exponent : {static_cast<const BignumWord*>(full), static_cast<const BignumWord*>(nonce)}) {
            Bignum expected = BignumPowMod(base, exponent, prime);
            Bignum publicExponent = Clone(key->exponent);
            Bignum expectedPublic = BignumPowMod(base, publicExponent, prime);
            Bignum e = Clone(exponent);
            MarkValueSecret(base);
            MarkValueSecret(e);
            MarkValueSecret(m);
            ErrorCount errors;
            MontgomeryContext c;
            MontgomeryContextInit(&c, m);
            MontgomerySse2 sse2;
            MontgomerySse2Init(&sse2, c.n, c.one, len, kernel == 1);
            std::vector<BignumWord> x(len);
            MontgomeryToForm(&c, x.data(), base);
            Sse2PowSecret(&sse2, x.data(), x.data(), e, MontgomeryWindowBits(static_cast<int32_t>(e[0])));
            MontgomeryFromForm(&c, x.data(), x.data());
            const unsigned long found = errors.New();
            MarkPublic(x.data(), x.size() * sizeof(BignumWord));
            EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, key " << index
                                 << (kernel == 1 ? ", AVX2" : ", SSE2");
            Bignum r = MontgomeryBignum(x.data(), len, len);
            EXPECT_EQ(BignumCompare(r, expected), 0);

            // The public exponent on the secret base and modulus.
            MarkValueSecret(base);
            MarkValueSecret(m);
            ErrorCount publicErrors;
            MontgomeryToForm(&c, x.data(), base);
            Sse2PowPublic(&sse2, x.data(), x.data(), publicExponent);
            MontgomeryFromForm(&c, x.data(), x.data());
            const unsigned long publicFound = publicErrors.New();
            MarkPublic(x.data(), x.size() * sizeof(BignumWord));
            EXPECT_EQ(publicFound, 0u) << "secret-dependent branches or addresses, public exponent, key "
                                       << index;
            Bignum rPublic = MontgomeryBignum(x.data(), len, len);
            EXPECT_EQ(BignumCompare(rPublic, expectedPublic), 0);

            MontgomerySse2Release(&sse2);
            MontgomeryContextRelease(&c);
            MarkValuePublic(base);
            MarkValuePublic(e);
            MarkValuePublic(m);
            for (Bignum t : {expected, e, r, publicExponent, expectedPublic, rPublic}) BignumRelease(t);
        }
        for (Bignum x : {m, nonce}) BignumRelease(x);
    });
}
#endif

// p and q secret but for their top words, iqmp secret (see the top).
void MarkRsaKey(const RsaKey* key) {
    MarkValueSecret(key->p, true);
    MarkValueSecret(key->q, true);
    MarkValueSecret(key->iqmp);
}

void UnmarkRsaKey(const RsaKey* key) {
    for (const BignumWord* x : {key->p, key->q, key->iqmp, key->privateExponent}) MarkValuePublic(x);
}

TEST(SecretDependence, RsaSignatureTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (int index : kRsaKeys) {
        const RsaVector& v = kRsaVectors[index];
        RsaKey* key = RsaKeyFromVector(v);
        for (const SignedMessage& m : v.signatures) {
            const Bytes data = NumberFromHex(m.message);
            const Bytes expected = NumberFromHex(m.signature);
            MarkRsaKey(key);
            ErrorCount errors;
            int32_t length = 0;
            unsigned char* blob = RsaSign(key, data.data(), static_cast<int32_t>(data.size()), kDefaultHash, &length);
            const unsigned long found = errors.New();
            UnmarkRsaKey(key);
            ASSERT_NE(blob, nullptr);
            MarkPublic(blob, static_cast<size_t>(length));  // a signature is released
            EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, key " << index;
            ASSERT_GE(length, static_cast<int32_t>(expected.size()));
            EXPECT_EQ(Bytes(blob + length - expected.size(), blob + length), expected);
            FreeMemory(blob);
        }
        EXPECT_NE(key->privateState, nullptr) << "the later signatures went through the kept state";
        ReleaseRsaKey(key);
    }
}

// The agent's SSH-1 answer: MD5 of the 32 low bytes of challenge^d mod n,
// then the session identifier. challenge^d stays secret; the digest is
// released.
TEST(SecretDependence, Ssh1ChallengeAnswerTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (int index : kRsaKeys) {
        const RsaVector& v = kRsaVectors[index];
        RsaKey* key = RsaKeyFromVector(v);
        Bignum challenge = BignumFromHex(v.challenge);
        const Bytes session = NumberFromHex(v.session);
        ASSERT_EQ(session.size(), 16u);

        MarkRsaKey(key);
        ErrorCount errors;
        Bignum response = RsaPrivateOperation(challenge, key);
        ASSERT_NE(response, nullptr);
        unsigned char block[48];
        for (int i = 0; i < 32; ++i) block[i] = static_cast<unsigned char>(BignumGetByte(response, 31 - i));
        std::memcpy(block + 32, session.data(), 16);
        unsigned char digest[16];
        Md5Once(block, sizeof block, digest);
        const unsigned long found = errors.New();
        UnmarkRsaKey(key);
        MarkPublic(digest, sizeof digest);
        EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, key " << index;
        EXPECT_EQ(Bytes(digest, digest + 16), NumberFromHex(v.response));

        MarkValuePublic(response);
        MarkPublic(block, sizeof block);
        BignumRelease(response);
        BignumRelease(challenge);
        ReleaseRsaKey(key);
    }
}

TEST(SecretDependence, DsaSignatureTouchesNoSecretBit) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (const DsaVector& v : kDsaVectors) {
        DssKey* key = DssKeyFromVector(v);
        const Bytes data = NumberFromHex(v.message);
        int32_t plainLength = 0;
        unsigned char* plain = DssSign(key, data.data(), static_cast<int32_t>(data.size()), &plainLength);
        ASSERT_NE(plain, nullptr);

        MarkValueSecret(key->x, true);
        ErrorCount errors;
        int32_t length = 0;
        unsigned char* blob = DssSign(key, data.data(), static_cast<int32_t>(data.size()), &length);
        const unsigned long found = errors.New();
        MarkValuePublic(key->x);
        ASSERT_NE(blob, nullptr);
        MarkPublic(blob, static_cast<size_t>(length));
        EXPECT_EQ(found, 0u) << "secret-dependent branches or addresses, DSA p of " << std::strlen(v.p) * 4
                             << " bits";
        EXPECT_EQ(Bytes(blob, blob + length), Bytes(plain, plain + plainLength));
        EXPECT_TRUE(DssVerifySignature(key, blob, length, data.data(), static_cast<int32_t>(data.size())));
        FreeMemory(blob);
        FreeMemory(plain);
        ReleaseDssKey(key);
    }
}

}  // namespace
