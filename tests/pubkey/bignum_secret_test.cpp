// The constant-time exponentiation and remainder against BignumPowMod,
// BignumRemainder and GMP: the same values over random operands, moduli of
// every word length around the multiplication paths and the edge exponents.
#include <gtest/gtest.h>

#include <vector>

#include "pubkey/bignum.h"
#include "tests/pubkey/bignum_oracle.h"

namespace {

using Top = OperandSource::Top;
using Parity = OperandSource::Parity;

// An exponent of `words` words with every bit set.
Bignum AllOnes(int32_t words) {
    Bignum e = BignumAlloc(words);
    for (int32_t i = 1; i <= words; ++i) e[i] = 0xffffffffu;
    return e;
}

void ExpectSamePowMod(const BignumWord* base, const BignumWord* e, const BignumWord* m, const char* what) {
    Bignum expect = BignumPowMod(base, e, m);
    Bignum r = BignumPowModSecret(base, e, m);
    Mpz mb(base), me(e), mm(m), oracle;
    mpz_powm(oracle.get(), mb.get(), me.get(), mm.get());
    EXPECT_EQ(BignumCompare(r, expect), 0) << what << ": " << Hex(base) << " ^ " << Hex(e) << " mod " << Hex(m);
    EXPECT_TRUE(Mpz(r) == oracle) << what;
    EXPECT_EQ(r[0], m[0]) << "the length of the modulus, not trimmed";
    BignumRelease(r);
    BignumRelease(expect);
}

TEST(BignumPowModSecret, AgreesWithBignumPowMod) {
    // Around the schoolbook/Karatsuba threshold (50), the RSA half sizes and
    // the lengths the 64-bit limbs are compiled for (16, 24 and 32 limbs),
    // odd word counts (a limb half used) among them.
    static const int32_t kWords[] = {1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 50, 51, 52, 63, 64, 65, 101};
    const Top tops[] = {Top::kAny, Top::kNoShift, Top::kOne};
    OperandSource src(24);
    for (int32_t words : kWords) {
        const int trials = (words > 60 ? 2 : 6) / (kOracleScale > 1 ? 2 : 1);
        for (int trial = 0; trial < trials; ++trial) {
            Bignum m = src.Modulus(words, tops[trial % 3], Parity::kOdd);
            // Bases below, at and far above the modulus length.
            Bignum base = src.Operand(trial % 2 == 0 ? words : 2 * words + 3);
            Bignum e = src.Value(words <= 33 ? words : 1 + static_cast<int32_t>(src.Below(4)),
                                 src.Below(3) == 0 ? 1 : 0);  // some with zero words on top
            ExpectSamePowMod(base, e, m, "random");
            BignumRelease(e);
            BignumRelease(base);
            BignumRelease(m);
        }
    }
}

TEST(BignumPowModSecret, EdgeExponentsAndModuli) {
    OperandSource src(25);
    Bignum zeroWord = Make({0});
    Bignum ones1 = AllOnes(1), ones3 = AllOnes(3);
    const BignumWord* exponents[] = {BignumZero, zeroWord, BignumOne, ones1, ones3};
    std::vector<Bignum> moduli = {Make({1}), Make({3}), Make({0xffffffffu}), Make({1, 1}),
                                  Make({0xffffffffu, 0xffffffffu, 0xffffffffu}), Make({7, 0, 0x80000000u})};
    for (int32_t words : {4, 32, 51, 64}) moduli.push_back(src.Modulus(words, Top::kAny, Parity::kOdd));
    for (Bignum m : moduli) {
        Bignum mMinusOne = BignumClone(m);
        BignumDecrement(mMinusOne);
        Bignum random = src.Value(static_cast<int32_t>(m[0]));
        const BignumWord* bases[] = {BignumZero, BignumOne, mMinusOne, m, random};
        for (const BignumWord* base : bases) {
            for (const BignumWord* e : exponents) ExpectSamePowMod(base, e, m, "edge");
            // The exponent as long as the modulus, all ones.
            Bignum full = AllOnes(static_cast<int32_t>(m[0]));
            ExpectSamePowMod(base, full, m, "all ones");
            BignumRelease(full);
        }
        BignumRelease(random);
        BignumRelease(mMinusOne);
        BignumRelease(m);
    }
    BignumRelease(ones3);
    BignumRelease(ones1);
    BignumRelease(zeroWord);
}

TEST(BignumRemainderSecret, AgreesWithBignumRemainder) {
    OperandSource src(26);
    for (int trial = 0; trial < 600 / kOracleScale; ++trial) {
        Bignum m = src.AnyModulus(trial % 4 == 0 ? 70 : 8, Parity::kAny);
        Bignum a = src.Operand(trial % 3 == 0 ? 140 : 2 * static_cast<int32_t>(m[0]) + 1);
        Bignum expect = BignumRemainder(a, m);
        Bignum r = BignumRemainderSecret(a, m);
        Mpz ma(a), mm(m), oracle;
        mpz_mod(oracle.get(), ma.get(), mm.get());
        ASSERT_EQ(BignumCompare(r, expect), 0) << Hex(a) << " mod " << Hex(m);
        EXPECT_TRUE(Mpz(r) == oracle);
        EXPECT_EQ(r[0], m[0]);
        BignumRelease(r);
        BignumRelease(expect);
        BignumRelease(a);
        BignumRelease(m);
    }
    // a shorter than m, a = m, a = 0, modulus 1.
    Bignum m = Make({5, 9});
    Bignum one = Make({1});
    for (Bignum a : {Make({}), Make({7}), Make({5, 9}), Make({4, 9}), Make({0, 0, 1})}) {
        for (const BignumWord* mod : {static_cast<const BignumWord*>(m), static_cast<const BignumWord*>(one)}) {
            Bignum r = BignumRemainderSecret(a, mod);
            Bignum expect = BignumRemainder(a, mod);
            EXPECT_EQ(BignumCompare(r, expect), 0) << Hex(a) << " mod " << Hex(mod);
            BignumRelease(r);
            BignumRelease(expect);
        }
        BignumRelease(a);
    }
    BignumRelease(one);
    BignumRelease(m);
}

}  // namespace
