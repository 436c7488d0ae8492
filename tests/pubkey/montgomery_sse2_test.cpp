// The SSE2 Montgomery arithmetic (28-bit digits) on every x86 platform:
// each product below 2 n and congruent to a b R''^-1 mod n, against the
// Bignum operations (themselves checked against GMP); the exponentiations
// against BignumPowMod and against the context's own exponentiation (the
// 64-bit limbs natively; on i686 the 32-bit word code it replaces), on
// random moduli at the lengths RSA and DSA use and around them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pubkey/bignum.h"
#include "pubkey/bignum_words.h"
#include "pubkey/montgomery_context.h"
#include "pubkey/montgomery_sse2.h"

#if defined(KEYFERRY_MONTGOMERY_SSE2)
namespace {

class Numbers {
public:
    explicit Numbers(uint32_t seed) : m_random(seed) {}
    BignumWord Word() { return static_cast<BignumWord>(m_random()); }

    // An odd modulus of len words; shape 0: random top word, 1: top word 1,
    // 2: all ones (the largest of its length).
    Bignum Modulus(int32_t len, int shape) {
        Bignum m = BignumAlloc(len);
        for (int32_t i = 1; i <= len; ++i) m[i] = shape == 2 ? 0xffffffffu : Word();
        if (shape == 1) m[len] = 1;
        if (m[len] == 0) m[len] = 0x80000000u;
        m[1] |= 1;
        return m;
    }
    // Below m (or m - 1 when largest).
    Bignum Below(const BignumWord* m, bool largest) {
        if (largest) {
            Bignum v = BignumClone(m);
            BignumDecrement(v);
            return v;
        }
        const int32_t len = static_cast<int32_t>(m[0]);
        Bignum x = BignumAlloc(len + 1);
        for (int32_t i = 1; i <= len + 1; ++i) x[i] = Word();
        Bignum r = BignumRemainder(x, m);
        BignumRelease(x);
        return r;
    }

private:
    std::mt19937 m_random;
};

// A Bignum of the value of digits x (L of them).
Bignum FromDigits(const std::vector<Sse2Digit>& x, int32_t count) {
    Bignum r = BignumAlloc(0);
    for (int32_t j = count - 1; j >= 0; --j) {
        Bignum power = BignumPowerOfTwo(kSse2DigitBits);
        Bignum times = BignumProduct(r, power);
        Bignum digit = BignumAlloc(1);
        digit[1] = static_cast<BignumWord>(x[j]);
        BignumRelease(r);
        r = BignumSum(times, digit);
        for (Bignum t : {power, times, digit}) BignumRelease(t);
    }
    return r;
}

// Digits (count + kSse2Pad, aligned storage from Sse2DigitsAlloc) of a value below 2^(28 L).
void ToDigits(Sse2Digit* out, const BignumWord* v, int32_t count) {
    for (int32_t j = 0; j < count + kSse2Pad; ++j) out[j] = 0;
    for (int32_t bit = 0; bit < BignumBitLength(v); ++bit) {
        if (v[bit / 32 + 1] >> (bit % 32) & 1) out[bit / kSse2DigitBits] |= Sse2Digit{1} << (bit % kSse2DigitBits);
    }
}

const int32_t kLengths[] = {16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 96, 104};

// The multiplications this processor can run: SSE2, and AVX2 where it has it.
std::vector<bool> Kernels() {
    std::vector<bool> avx2 = {false};
    if (ProcessorHasAvx2Multiply()) avx2.push_back(true);
    return avx2;
}

TEST(MontgomerySse2, ChosenLengths) {
    EXPECT_TRUE(ProcessorHasSse2Multiply()) << "every x86 processor this runs on has SSE2";
    EXPECT_FALSE(MontgomerySse2Fits(15));
    for (int32_t len : kLengths) EXPECT_TRUE(MontgomerySse2Fits(len)) << len;
    EXPECT_FALSE(MontgomerySse2Fits(106)) << "a column would pass 64 bits";
}

// body(avx2, len, shape, n, c, m) for both kernels (where the processor
// has AVX2), every chosen length and modulus shape: c the context for the
// modulus n, m its SSE2 state with that kernel.
template <typename Body>
void ForEachModulus(Numbers& numbers, Body body) {
    for (bool avx2 : Kernels()) {
        SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
        for (int32_t len : kLengths) {
            for (int shape = 0; shape < 3; ++shape) {
                Bignum n = numbers.Modulus(len, shape);
                MontgomeryContext c;
                MontgomeryContextInit(&c, n);
                MontgomerySse2 m;
                MontgomerySse2Init(&m, c.n, c.one, len, avx2);
                body(avx2, len, shape, n, c, m);
                MontgomerySse2Release(&m);
                MontgomeryContextRelease(&c);
                BignumRelease(n);
            }
        }
    }
}

TEST(MontgomerySse2, ProductsStayBelowTwiceTheModulus) {
    Numbers numbers(28);
    ForEachModulus(numbers, [&](bool avx2, int32_t len, int shape, Bignum n, MontgomeryContext&, MontgomerySse2& m) {
        ASSERT_EQ(m.multiply, avx2 ? Avx2Multiply : Sse2Multiply);
        const int32_t count = m.count;
        ASSERT_EQ(count % 2, 0);
        ASSERT_GE(kSse2DigitBits * count, 32 * len + 2);
        Bignum twoN = BignumSum(n, n);
        Bignum rr = BignumPowerOfTwo(kSse2DigitBits * count);
        Bignum rrMod = BignumRemainder(rr, n);
        Bignum rInverse = BignumInverseMod(rrMod, n);
        Sse2Digit* a = Sse2DigitsAlloc(count);
        Sse2Digit* b = Sse2DigitsAlloc(count);
        Sse2Digit* out = Sse2DigitsAlloc(count);
        for (int trial = 0; trial < 8; ++trial) {
            // Below 2 n: 2 n - 1 among them, the largest operand allowed.
            Bignum x = numbers.Below(twoN, trial % 4 == 0);
            Bignum y = numbers.Below(twoN, trial % 3 == 0);
            ToDigits(a, x, count);
            ToDigits(b, y, count);
            const bool square = trial % 2 == 1;
            m.multiply(&m, out, a, square ? a : b);
            std::vector<Sse2Digit> result(out, out + count);
            for (int32_t j = 0; j < count; ++j) ASSERT_LT(result[j], (Sse2Digit{1} << kSse2DigitBits) + (1u << 9));
            for (int32_t j = count; j < count + kSse2Pad; ++j) EXPECT_EQ(out[j], 0u);
            Bignum got = FromDigits(result, count);
            EXPECT_LT(BignumCompare(got, twoN), 0) << len << " words, shape " << shape;
            Bignum product = BignumProduct(x, square ? x : y);
            Bignum times = BignumProduct(product, rInverse);
            Bignum expect = BignumRemainder(times, n);
            Bignum gotMod = BignumRemainder(got, n);
            EXPECT_EQ(BignumCompare(gotMod, expect), 0) << len << " words, shape " << shape << ", trial " << trial;
            for (Bignum t : {x, y, got, product, times, expect, gotMod}) BignumRelease(t);
        }
        Sse2DigitsRelease(out, count);
        Sse2DigitsRelease(b, count);
        Sse2DigitsRelease(a, count);
        for (Bignum t : {twoN, rr, rrMod, rInverse}) BignumRelease(t);
    });
}

// x^e mod n through the SSE2 exponentiation, in and out of the context's form.
Bignum Sse2Power(MontgomeryContext* c, MontgomerySse2* m, const BignumWord* x, const BignumWord* e, bool secret) {
    const int32_t len = c->len;
    std::vector<BignumWord> w(len);
    MontgomeryToForm(c, w.data(), x);
    if (secret) {
        Sse2PowSecret(m, w.data(), w.data(), e, MontgomeryWindowBits(static_cast<int32_t>(e[0])));
    } else {
        Sse2PowPublic(m, w.data(), w.data(), e);
    }
    MontgomeryFromForm(c, w.data(), w.data());
    return MontgomeryBignum(w.data(), len, len);
}

TEST(MontgomerySse2, PowersAgreeWithTheOtherPaths) {
    Numbers numbers(2048);
    ForEachModulus(numbers, [&](bool, int32_t len, int shape, Bignum n, MontgomeryContext& c,
                                MontgomerySse2& m) {
        for (int trial = 0; trial < 3; ++trial) {
            Bignum x = numbers.Below(n, trial == 2);
            // RSA's halves (len words), DSA's nonces (5 and 8), none.
            const int32_t ew = trial == 0 ? len : trial == 1 ? 5 : 0;
            Bignum e = BignumAlloc(ew);
            for (int32_t i = 1; i <= ew; ++i) e[i] = numbers.Word();
            Bignum expect = BignumPowMod(x, e, n);
            Bignum secret = Sse2Power(&c, &m, x, e, true);
            EXPECT_EQ(BignumCompare(secret, expect), 0) << len << " words, shape " << shape << ", trial " << trial;
            Bignum exponentShort = BignumAlloc(1);
            exponentShort[1] = 65537;
            Bignum expectShort = BignumPowMod(x, exponentShort, n);
            Bignum pub = Sse2Power(&c, &m, x, exponentShort, false);
            EXPECT_EQ(BignumCompare(pub, expectShort), 0) << len << " words, shape " << shape;

            // The context's exponentiation in form, word for word: the
            // limbs natively; on i686 the 32-bit word code, with the
            // context's own SSE2 state set aside.
            std::vector<BignumWord> inForm(len), viaContext(len), viaSse2(len);
            MontgomeryToForm(&c, inForm.data(), x);
#if !defined(KEYFERRY_MONTGOMERY_LIMBS)
            MontgomerySse2* chosen = c.vector;
            ASSERT_NE(chosen, nullptr) << "the context chose SSE2 at " << len << " words";
            EXPECT_EQ(chosen->multiply, ProcessorHasAvx2Multiply() ? Avx2Multiply : Sse2Multiply)
                << "AVX2 where the processor has it";
            c.vector = nullptr;
#endif
            MontgomeryPowSecret(&c, viaContext.data(), inForm.data(), e);
#if !defined(KEYFERRY_MONTGOMERY_LIMBS)
            c.vector = chosen;
#endif
            Sse2PowSecret(&m, viaSse2.data(), inForm.data(), e, MontgomeryWindowBits(ew));
            EXPECT_EQ(viaSse2, viaContext) << len << " words, shape " << shape << ", trial " << trial;
            for (Bignum t : {x, e, expect, secret, exponentShort, expectShort, pub}) BignumRelease(t);
        }
    });
}

TEST(MontgomerySse2, WordsRoundTrip) {
    Numbers numbers(7);
    for (int32_t len : {16, 33, 64}) {
        Bignum n = numbers.Modulus(len, 0);
        MontgomeryContext c;
        MontgomeryContextInit(&c, n);
        MontgomerySse2 m;
        MontgomerySse2Init(&m, c.n, c.one, len, false);
        std::vector<BignumWord> w(len), back(len, 0);
        for (BignumWord& x : w) x = numbers.Word();
        Sse2Digit* x = Sse2DigitsAlloc(m.count);
        Sse2FromWords(&m, x, w.data());
        EXPECT_EQ(x[0], w[len - 1] & ((1u << kSse2DigitBits) - 1u));
        EXPECT_EQ(x[1], (w[len - 1] >> kSse2DigitBits | w[len - 2] << (32 - kSse2DigitBits)) &
                            ((1u << kSse2DigitBits) - 1u));
        Sse2ToWords(&m, back.data(), x);
        EXPECT_EQ(back, w);
        Sse2DigitsRelease(x, m.count);
        MontgomerySse2Release(&m);
        MontgomeryContextRelease(&c);
        BignumRelease(n);
    }
}

}  // namespace
#endif
