// Products, division, remainders, modular multiplication, exponentiation and
// inverses against GMP.
#include <gtest/gtest.h>

#include <vector>

#include "pubkey/bignum.h"
#include "tests/pubkey/bignum_oracle.h"

namespace {

using Top = OperandSource::Top;
using Parity = OperandSource::Parity;

// Operand pairs whose lengths straddle the Karatsuba threshold and split
// oddly, besides random lengths.
void PickLengths(OperandSource& src, int32_t* la, int32_t* lb) {
    // Products are split only above 50 words. The values 100 to 103 put the halves around that
    // threshold again (103 splits into 51 and 52), and 0 covers the number without words.
    static const int32_t kSpecial[] = {0, 1, 2, 49, 50, 51, 52, 53, 100, 101, 102, 103, 127, 140};
    const int32_t kCount = sizeof kSpecial / sizeof kSpecial[0];
    switch (src.Below(3)) {
        case 0: *la = kSpecial[src.Below(kCount)]; *lb = *la; break;
        case 1: *la = kSpecial[src.Below(kCount)]; *lb = kSpecial[src.Below(kCount)]; break;
        default:
            *la = static_cast<int32_t>(src.Below(141));
            *lb = static_cast<int32_t>(src.Below(141));
    }
}

TEST(BignumProduct, AgreesWithOracle) {
    OperandSource src(10);
    for (int trial = 0; trial < 3000 / kOracleScale; ++trial) {
        int32_t la, lb;
        PickLengths(src, &la, &lb);
        Bignum a = src.Value(la, src.Below(4) == 0 ? 2 : 0);
        Bignum b = src.Value(lb);
        Mpz ma(a), mb(b), expect;
        mpz_mul(expect.get(), ma.get(), mb.get());
        Bignum p = BignumProduct(a, b);
        ASSERT_TRUE(Mpz(p) == expect) << la << "x" << lb;
        EXPECT_EQ(static_cast<int32_t>(p[0]), expect.Words());

        // With c, shorter and longer than the product.
        Bignum c = src.Operand(src.Below(2) ? 10 : 290);
        Mpz mc(c), expectPlus(mc);
        mpz_addmul(expectPlus.get(), ma.get(), mb.get());
        Bignum pp = BignumProductPlus(a, b, c);
        ASSERT_TRUE(Mpz(pp) == expectPlus);
        EXPECT_EQ(static_cast<int32_t>(pp[0]), expectPlus.Words());
        // A null c stands for no addend, so the result has to equal the plain product.
        Bignum pn = BignumProductPlus(a, b, nullptr);
        EXPECT_EQ(BignumCompare(pn, p), 0);
        BignumRelease(pn);
        BignumRelease(pp);
        BignumRelease(c);
        BignumRelease(p);
        BignumRelease(a);
        BignumRelease(b);
    }
}

TEST(BignumProduct, ShortTimesLongTakesRowsWithTheSameResult) {
    // A short operand (up to the threshold) against a long one is multiplied
    // by rows on the significant words; zero words above either operand,
    // and which side the short one is on, change neither the value nor the
    // result's length word.
    OperandSource src(12);
    const int32_t kShort[] = {1, 2, 7, 49, 50, 51};
    const int32_t kLong[] = {1, 50, 51, 64, 101, 140};
    for (int32_t sa : kShort) {
        for (int32_t sb : kLong) {
            Bignum a = src.Value(sa);
            Bignum b = src.Value(sb);
            // The padding lifts a's allocated length to at least 71 words, past the threshold of
            // 50, while its significant length stays within sa. BignumAlloc zeroes the words, so
            // only the low sa need copying.
            Bignum padded = BignumAlloc(sa + 70);  // a with 70 zero words on top
            for (int32_t i = 1; i <= sa; ++i) padded[i] = a[i];
            Mpz expect;
            // The temporary Mpz objects live until the end of the full expression, so the pointers
            // from get() stay valid during mpz_mul.
            mpz_mul(expect.get(), Mpz(a).get(), Mpz(b).get());
            Bignum p = BignumProduct(a, b);
            Bignum q = BignumProduct(b, a);
            Bignum r = BignumProduct(padded, b);
            ASSERT_TRUE(Mpz(p) == expect) << sa << "x" << sb;
            EXPECT_EQ(WordsOf(p), WordsOf(q)) << sa << "x" << sb;
            EXPECT_EQ(WordsOf(p), WordsOf(r)) << sa << "x" << sb;
            EXPECT_EQ(static_cast<int32_t>(p[0]), expect.Words());
            for (Bignum x : {a, b, padded, p, q, r}) BignumRelease(x);
        }
    }
}

TEST(BignumProduct, ThresholdPathsAgree) {
    // The same values multiplied at 50 words (schoolbook) and, zero-extended,
    // at 51 (Karatsuba, split 25 + 26) give the same product.
    OperandSource src(11);
    for (int trial = 0; trial < 50; ++trial) {
        Bignum a50 = src.Value(50);
        Bignum b50 = src.Value(50);
        Bignum a51 = BignumAlloc(51);
        // Word 51 keeps the zero from BignumAlloc, so the value is that of a50 and only the length
        // crosses the threshold.
        for (int i = 1; i <= 50; ++i) a51[i] = a50[i];
        Bignum p50 = BignumProduct(a50, b50);
        Bignum p51 = BignumProduct(a51, b50);
        EXPECT_EQ(BignumCompare(p50, p51), 0);
        EXPECT_EQ(p50[0], p51[0]);
        BignumRelease(p50);
        BignumRelease(p51);
        BignumRelease(a50);
        BignumRelease(a51);
        BignumRelease(b50);
    }
}

TEST(BignumDivide, AgreesWithOracle) {
    OperandSource src(12);
    for (int trial = 0; trial < 4000 / kOracleScale; ++trial) {
        Bignum m = src.AnyModulus(src.Below(4) == 0 ? 3 : 140, Parity::kAny);
        Bignum p = src.Operand(src.Below(2) ? 140 : 2 * static_cast<int32_t>(m[0]) + 2);
        Mpz mp(p), mm(m), q, r;
        mpz_tdiv_qr(q.get(), r.get(), mp.get(), mm.get());

        Bignum rem = BignumRemainder(p, m);
        ASSERT_TRUE(Mpz(rem) == r) << Hex(p) << " mod " << Hex(m);
        EXPECT_EQ(rem[0], m[0]);  // exactly Lm, not trimmed

        // The quotient never exceeds p, so p's length is enough for it.
        Bignum qb = BignumAlloc(static_cast<int32_t>(p[0]));
        Bignum rb = BignumAlloc(static_cast<int32_t>(m[0]) + 2);  // longer: zeros above
        BignumDivide(p, m, rb, qb);
        EXPECT_TRUE(Mpz(qb) == q);
        EXPECT_TRUE(Mpz(rb) == r);
        EXPECT_EQ(qb[0], p[0]);
        EXPECT_EQ(rb[0], m[0] + 2);

        // The quotient is added into what q already holds.
        Bignum q2 = BignumAlloc(static_cast<int32_t>(p[0]) + 1);
        // The quotient fits in the low p[0] words, so the 7 in the word above it is worth 7 *
        // 2^(32 * p[0]) and survives only if BignumDivide adds to q2 rather than clearing it. The
        // null argument below shows that the remainder is optional.
        q2[static_cast<int32_t>(p[0]) + 1] = 7;  // above the quotient
        BignumDivide(p, m, nullptr, q2);
        Mpz expectQ2(q);
        Mpz seven(7);
        mpz_mul_2exp(seven.get(), seven.get(), 32 * p[0]);
        mpz_add(expectQ2.get(), expectQ2.get(), seven.get());
        EXPECT_TRUE(Mpz(q2) == expectQ2);

        BignumRelease(q2);
        BignumRelease(qb);
        BignumRelease(rb);
        BignumRelease(rem);
        BignumRelease(p);
        BignumRelease(m);
    }
}

TEST(BignumRemainder, KeepsTheModulusLength) {
    Bignum five = Make({5});
    // 2^40 takes two words, so the remainder 5 comes back with a zero word on top instead of being
    // trimmed.
    Bignum m = BignumPowerOfTwo(40);
    Bignum r = BignumRemainder(five, m);
    EXPECT_EQ(WordsOf(r), (std::vector<BignumWord>{5, 0}));
    BignumRelease(r);
    BignumRelease(m);
    BignumRelease(five);
}

TEST(BignumMulMod, AgreesWithOracle) {
    OperandSource src(13);
    for (int trial = 0; trial < 3000 / kOracleScale; ++trial) {
        const Parity parity = src.Below(2) ? Parity::kOdd : Parity::kEven;
        Bignum m = src.AnyModulus(140, parity);
        int32_t la, lb;
        PickLengths(src, &la, &lb);
        if (src.Below(3) == 0) {  // operands already reduced, the usual case
            la = lb = static_cast<int32_t>(m[0]);
        }
        Bignum a = src.Value(la, src.Below(4) == 0 ? 1 : 0);
        Bignum b = src.Value(lb);
        Mpz ma(a), mb(b), mm(m), expect;
        mpz_mul(expect.get(), ma.get(), mb.get());
        mpz_mod(expect.get(), expect.get(), mm.get());
        Bignum r = BignumMulMod(a, b, m);
        ASSERT_TRUE(Mpz(r) == expect) << Hex(a) << " * " << Hex(b) << " mod " << Hex(m);
        // The result is trimmed, unlike that of BignumRemainder, which keeps the modulus length.
        EXPECT_EQ(static_cast<int32_t>(r[0]), TrimmedLength(expect));
        BignumRelease(r);
        BignumRelease(a);
        BignumRelease(b);
        BignumRelease(m);
    }
}

TEST(BignumMulMod, ShortOperandsGiveTheExactProduct) {
    Bignum a = Make({0xfffffff1u});
    Bignum b = Make({0xfffffff3u});
    // The factors are just below 2^32, so their product is under 2^64, far below m, which is above
    // 2^127. Reduction then changes nothing, and the result must take the two words that the
    // product fills, not the four of m.
    Bignum m = Make({0x12345, 0, 0, 0x80000001u});
    Bignum r = BignumMulMod(a, b, m);
    Bignum p = BignumProduct(a, b);
    EXPECT_EQ(BignumCompare(r, p), 0);
    EXPECT_EQ(r[0], 2u);
    BignumRelease(p);
    BignumRelease(r);
    BignumRelease(m);
    BignumRelease(b);
    BignumRelease(a);
}

// One row of the shape table below: maxWords bounds the random modulus length, while top and
// parity are passed on to Modulus to steer its highest word and its lowest bit. The name only
// labels failures.
struct PowModShape {
    const char* name;
    int32_t maxWords;
    Top top;
    Parity parity;
};

TEST(BignumPowMod, AgreesWithOracle) {
    // Montgomery arithmetic works only for odd moduli, so odd and even get separate rows. Long
    // division commonly shifts the divisor until its top bit is set, so the form of the top word
    // is varied too.
    const PowModShape shapes[] = {
        {"odd, no shift", 70, Top::kNoShift, Parity::kOdd},
        {"odd, shift", 70, Top::kAny, Parity::kOdd},
        {"odd, top word 1", 70, Top::kOne, Parity::kOdd},
        {"even, no shift", 70, Top::kNoShift, Parity::kEven},
        {"even, shift", 70, Top::kAny, Parity::kEven},
        {"even, top word 1", 70, Top::kOne, Parity::kEven},
        {"odd, long", 140, Top::kAny, Parity::kOdd},
        {"even, long", 140, Top::kAny, Parity::kEven},
    };
    OperandSource src(14);
    for (const PowModShape& shape : shapes) {
        // Cost climbs steeply with the word count, so the long shapes get a fifth of the trials.
        const int trials = (shape.maxWords > 100 ? 12 : 60) / kOracleScale;
        for (int trial = 0; trial < trials; ++trial) {
            const int32_t words = 1 + static_cast<int32_t>(src.Below(static_cast<uint32_t>(shape.maxWords)));
            Bignum m = src.Modulus(words, shape.top, shape.parity);
            Bignum base = src.Operand(src.Below(3) == 0 ? 2 * words : words);
            // Full-length exponents for the small moduli, shorter for the long ones.
            Bignum e = src.Value(words <= 40 ? words : 1 + static_cast<int32_t>(src.Below(8)),
                                 src.Below(4) == 0 ? 1 : 0);
            Mpz mb(base), me(e), mm(m), expect;
            mpz_powm(expect.get(), mb.get(), me.get(), mm.get());
            Bignum r = BignumPowMod(base, e, m);
            ASSERT_TRUE(Mpz(r) == expect) << shape.name << ": " << Hex(base) << " ^ " << Hex(e) << " mod " << Hex(m);
            EXPECT_EQ(static_cast<int32_t>(r[0]), TrimmedLength(expect)) << shape.name;
            BignumRelease(r);
            BignumRelease(e);
            BignumRelease(base);
            BignumRelease(m);
        }
    }
}

TEST(BignumPowMod, EdgeCases) {
    Bignum two = Make({2});
    Bignum three = Make({3});
    // The list mixes odd and even values, one word and several: 1, 2, 3, 2^32, 2^95 + 7 with its
    // top bit set, and 2^64 + 8 with top word 1. The loop releases each one at its end.
    Bignum moduli[] = {Make({1}), Make({2}), Make({3}), Make({0, 1}), Make({7, 0, 0x80000000u}), Make({8, 0, 1})};
    for (Bignum m : moduli) {
        const bool isOne = BignumCompare(m, BignumOne) == 0;
        // Exponent zero (both forms) gives 1, or 0 modulo 1.
        Bignum r = BignumPowMod(three, BignumZero, m);
        EXPECT_EQ(BignumCompare(r, isOne ? BignumZero : BignumOne), 0) << Hex(m);
        // Even a zero result, as modulo 1, has one word here rather than length 0.
        EXPECT_EQ(r[0], 1u);
        BignumRelease(r);
        // Zero stored in two words has a non-zero length, so an exponent test on the length alone
        // would miss it.
        Bignum zeroWord = Make({0, 0});
        r = BignumPowMod(three, zeroWord, m);
        EXPECT_EQ(BignumCompare(r, isOne ? BignumZero : BignumOne), 0) << Hex(m);
        BignumRelease(r);
        BignumRelease(zeroWord);
        // Zero base with a positive exponent gives 0.
        r = BignumPowMod(BignumZero, two, m);
        EXPECT_EQ(BignumCompare(r, BignumZero), 0) << Hex(m);
        BignumRelease(r);
        // Modulo 1 everything is 0.
        if (isOne) {
            r = BignumPowMod(three, two, m);
            EXPECT_EQ(BignumCompare(r, BignumZero), 0);
            BignumRelease(r);
        }
        BignumRelease(m);
    }
    BignumRelease(three);
    BignumRelease(two);
}

TEST(BignumInverseMod, EdgeCases) {
    // An inverse exists only when x and m share no factor. 3 * 5 = 15 = 2 * 7 + 1 gives 5, and 10
    // reduces to 3 and so has the same answer; 2 and 4 share the factor 2, and 7 is 0 modulo 7.
    struct { std::vector<BignumWord> x, m; bool exists; std::vector<BignumWord> y; } cases[] = {
        {{3}, {7}, true, {5}},
        {{2}, {4}, false, {}},
        {{}, {7}, false, {}},
        {{0}, {7}, false, {}},
        {{1}, {7}, true, {1}},
        {{1, 0, 0}, {7}, true, {1}},  // extra zero words in x
        {{10}, {7}, true, {5}},       // x above m
        {{7}, {7}, false, {}},
    };
    for (const auto& c : cases) {
        Bignum x = Make(c.x);
        Bignum m = Make(c.m);
        Bignum y = BignumInverseMod(x, m);
        if (!c.exists) {
            EXPECT_EQ(y, nullptr);
        } else {
            ASSERT_NE(y, nullptr);
            EXPECT_EQ(WordsOf(y), c.y);
            BignumRelease(y);
        }
        BignumRelease(x);
        BignumRelease(m);
    }
}

TEST(BignumInverseMod, AgreesWithOracle) {
    OperandSource src(15);
    for (int trial = 0; trial < 1500 / kOracleScale; ++trial) {
        const Parity parity = src.Below(2) ? Parity::kOdd : Parity::kEven;
        Bignum m = src.AnyModulus(src.Below(3) == 0 ? 4 : 70, parity);
        if (BignumCompare(m, BignumOne) == 0) {  // no residues to invert
            BignumRelease(m);
            continue;
        }
        // Now and then x may be up to two words longer than m, so that reducing x is covered too.
        Bignum x = src.Operand(static_cast<int32_t>(m[0]) + (src.Below(4) == 0 ? 2 : 0));
        Mpz mx(x), mm(m), expect;
        // GMP leaves expect undefined when no inverse exists, so its value is read only in the
        // branch where exists is true.
        const bool exists = mpz_invert(expect.get(), mx.get(), mm.get()) != 0;
        Bignum y = BignumInverseMod(x, m);
        if (!exists) {
            EXPECT_EQ(y, nullptr) << Hex(x) << " mod " << Hex(m);
        } else {
            ASSERT_NE(y, nullptr) << Hex(x) << " mod " << Hex(m);
            EXPECT_TRUE(Mpz(y) == expect) << Hex(x) << " mod " << Hex(m);
            EXPECT_EQ(static_cast<int32_t>(y[0]), expect.Words());
            BignumRelease(y);
        }
        BignumRelease(x);
        BignumRelease(m);
    }
}

TEST(BignumInverseMod, ModuloAPowerOfTwo) {
    // The Montgomery set-up: odd m inverted modulo 2^(32 L).
    OperandSource src(16);
    for (int trial = 0; trial < 200 / kOracleScale; ++trial) {
        const int32_t words = 1 + static_cast<int32_t>(src.Below(70));
        Bignum m = src.Modulus(words, Top::kAny, Parity::kOdd);
        // 2^(32 * words) has one word more than m and is therefore larger. For one word and m = 3
        // the inverse is 0xaaaaaaab, since 3 * 0xaaaaaaab = 2 * 2^32 + 1.
        Bignum r = BignumPowerOfTwo(32 * words);
        Mpz mm(m), mr(r), expect;
        // An odd number shares no factor with a power of two, so the inverse has to exist, and
        // expect is defined for the comparison below.
        ASSERT_NE(mpz_invert(expect.get(), mm.get(), mr.get()), 0);
        Bignum y = BignumInverseMod(m, r);
        ASSERT_NE(y, nullptr);
        EXPECT_TRUE(Mpz(y) == expect);
        BignumRelease(y);
        BignumRelease(r);
        BignumRelease(m);
    }
}

TEST(BignumModular, NonNormalModuliAreWorkedAtTheirRealLength) {
    // Outside the contract, but must stay in bounds and give the right value.
    Bignum m = Make({7, 0, 0});
    Bignum zero = Make({0, 0});
    Bignum a = Make({100});
    Bignum r = BignumRemainder(a, m);
    // 100 = 14 * 7 + 2, and the remainder still takes the allocated length of m, hence the two
    // zero words.
    EXPECT_EQ(WordsOf(r), (std::vector<BignumWord>{2, 0, 0}));
    BignumRelease(r);
    r = BignumMulMod(a, a, m);
    // 100 * 100 = 10000 = 1428 * 7 + 4; this result is trimmed to one word.
    EXPECT_EQ(WordsOf(r), (std::vector<BignumWord>{4}));
    BignumRelease(r);
    r = BignumPowMod(a, a, m);  // 100^100 mod 7 = 2^100 mod 7 = 2
    EXPECT_EQ(WordsOf(r), (std::vector<BignumWord>{2}));
    BignumRelease(r);
    // A zero modulus gives 0 rather than reading out of bounds.
    r = BignumRemainder(a, zero);
    EXPECT_EQ(BignumCompare(r, BignumZero), 0);
    BignumRelease(r);
    // BignumZero has no words at all, the other form of a zero modulus beside the two zero words
    // above.
    r = BignumMulMod(a, a, BignumZero);
    EXPECT_EQ(BignumCompare(r, BignumZero), 0);
    BignumRelease(r);
    r = BignumPowMod(a, a, zero);
    EXPECT_EQ(BignumCompare(r, BignumZero), 0);
    BignumRelease(r);
    EXPECT_EQ(BignumInverseMod(a, BignumZero), nullptr);
    BignumRelease(a);
    BignumRelease(zero);
    BignumRelease(m);
}

}  // namespace
