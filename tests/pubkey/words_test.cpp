// The word-array routines (most significant word first) against GMP.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/pubkey/bignum_oracle.h"
#include "pubkey/words.h"

namespace {

using Words = std::vector<BignumWord>;

Mpz FromWords(const BignumWord* w, int32_t n) {
    Mpz z;
    mpz_import(z.get(), static_cast<size_t>(n), 1, sizeof(BignumWord), 0, 0, w);
    return z;
}
Mpz FromWords(const Words& w) { return FromWords(w.data(), static_cast<int32_t>(w.size())); }

Words RandomWords(OperandSource& src, int32_t n) {
    Words w(static_cast<size_t>(n));
    for (auto& x : w) x = src.Word();
    return w;
}

// Exactly-sized heap scratch, so that the sanitizer build catches overruns.
struct Scratch {
    explicit Scratch(int32_t n) : words(new BignumWord[n > 0 ? n : 1]), size(n) {
        for (int32_t i = 0; i < size; ++i) words[i] = 0xdeadbeefu;  // contents must not matter
    }
    std::unique_ptr<BignumWord[]> words;
    int32_t size;
};

// The recursive definition, independent of the caller-side loop.
int32_t ScratchByDefinition(int32_t n) {
    if (n <= 50) return 0;
    const int32_t mid = n - n / 2 + 1;
    return 4 * mid + ScratchByDefinition(mid);
}

TEST(KaratsubaScratchWords, FollowsTheRecursion) {
    EXPECT_EQ(KaratsubaScratchWords(0), 0);
    EXPECT_EQ(KaratsubaScratchWords(50), 0);
    EXPECT_EQ(KaratsubaScratchWords(51), 4 * 27);
    for (int32_t n = 0; n <= 5000; ++n) ASSERT_EQ(KaratsubaScratchWords(n), ScratchByDefinition(n)) << n;
    EXPECT_EQ(MontgomeryScratchWords(64), 3 * 64 + KaratsubaScratchWords(64));
}

TEST(WordsAddSubtract, AgreeWithOracleAndAllowAliasing) {
    OperandSource src(20);
    for (int trial = 0; trial < 500; ++trial) {
        const int32_t n = static_cast<int32_t>(src.Below(40));
        Words a = RandomWords(src, n), b = RandomWords(src, n);
        Mpz ma = FromWords(a), mb = FromWords(b), modulus(1);
        mpz_mul_2exp(modulus.get(), modulus.get(), 32 * n);

        Words sum(a);
        BignumWord carry = WordsAdd(sum.data(), sum.data(), b.data(), n);  // r aliases a
        Mpz expect;
        mpz_add(expect.get(), ma.get(), mb.get());
        EXPECT_EQ(carry, mpz_cmp(expect.get(), modulus.get()) >= 0 ? 1u : 0u);
        mpz_mod(expect.get(), expect.get(), modulus.get());
        EXPECT_TRUE(FromWords(sum) == expect);

        Words diff(b);
        WordsSubtract(diff.data(), a.data(), diff.data(), n);  // r aliases b
        mpz_sub(expect.get(), ma.get(), mb.get());
        mpz_mod(expect.get(), expect.get(), modulus.get());
        EXPECT_TRUE(FromWords(diff) == expect);

        const int cmp = mpz_cmp(ma.get(), mb.get());
        EXPECT_EQ(WordsCompare(a.data(), b.data(), n), (cmp > 0) - (cmp < 0));
    }
}

TEST(WordsMultiply, BothPathsAgreeWithOracle) {
    OperandSource src(21);
    std::vector<int32_t> lengths = {0, 1, 2, 3, 25, 26, 49, 50, 51, 52, 53, 99, 100, 101, 102, 103, 104, 140, 205, 301};
    for (int i = 0; i < 40; ++i) lengths.push_back(static_cast<int32_t>(src.Below(141)));
    for (int32_t n : lengths) {
        for (int trial = 0; trial < 8; ++trial) {
            Words a = RandomWords(src, n);
            Words b = trial == 0 ? a : RandomWords(src, n);  // squaring: a and b the same array
            const BignumWord* pb = trial == 0 ? a.data() : b.data();
            Scratch scratch(KaratsubaScratchWords(n));
            std::unique_ptr<BignumWord[]> c(new BignumWord[2 * n + 1]);
            for (int32_t k = 0; k < 2 * n; ++k) c[k] = 0x5a5a5a5au;
            WordsMultiply(c.get(), a.data(), pb, n, scratch.words.get());
            Mpz expect;
            mpz_mul(expect.get(), FromWords(a).get(), FromWords(pb, n).get());
            ASSERT_TRUE(FromWords(c.get(), 2 * n) == expect) << "n = " << n;

            Scratch scratchLow(KaratsubaScratchWords(n));
            std::unique_ptr<BignumWord[]> low(new BignumWord[n + 1]);
            WordsMultiplyLow(low.get(), a.data(), pb, n, scratchLow.words.get());
            for (int32_t k = 0; k < n; ++k) ASSERT_EQ(low[k], c[n + k]) << "n = " << n << ", word " << k;
        }
    }
}

TEST(WordsMultiplyRows, AgreesWithOracleForEveryShapeIntoADirtyProduct) {
    // Every pair of lengths up to the row limit against a longer operand,
    // the zero-length ones included: all la + lb words of c are written,
    // whatever c held before.
    OperandSource src(29);
    const int32_t lengths[] = {0, 1, 2, 7, 31, 50};
    for (int32_t la : lengths) {
        for (int32_t lb : {0, 1, 3, 50, 77}) {
            Words a = RandomWords(src, la);
            Words b = RandomWords(src, lb);
            Words c(static_cast<size_t>(la + lb) + 1, 0x5a5a5a5au);
            WordsMultiplyRows(c.data(), a.data(), la, b.data(), lb);
            Mpz expect;
            mpz_mul(expect.get(), FromWords(a).get(), FromWords(b).get());
            ASSERT_TRUE(FromWords(c.data(), la + lb) == expect) << "la = " << la << ", lb = " << lb;
            EXPECT_EQ(c[static_cast<size_t>(la + lb)], 0x5a5a5a5au) << "written past the product";
        }
    }
}

TEST(WordsMultiply, SquaringPathEqualsTheGeneralProduct) {
    // a * a through the squaring path (one array passed twice) and through
    // the general path (an equal copy), word for word, at every length to
    // 140 and with carry-heavy words; GMP checks one of them.
    OperandSource src(25);
    for (int32_t n = 0; n <= 140; ++n) {
        for (int trial = 0; trial < 3; ++trial) {
            Words a = RandomWords(src, n);
            if (trial == 1) a.assign(static_cast<size_t>(n), 0xffffffffu);
            if (trial == 2) {
                for (size_t k = 0; k < a.size(); k += 2) a[k] = 0xffffffffu;
            }
            Words copy(a);
            Scratch s1(KaratsubaScratchWords(n)), s2(KaratsubaScratchWords(n));
            Words square(static_cast<size_t>(2 * n)), product(static_cast<size_t>(2 * n));
            WordsMultiply(square.data(), a.data(), a.data(), n, s1.words.get());
            WordsMultiply(product.data(), a.data(), copy.data(), n, s2.words.get());
            ASSERT_EQ(square, product) << "n = " << n << ", trial = " << trial;
            Mpz expect;
            mpz_mul(expect.get(), FromWords(a).get(), FromWords(a).get());
            ASSERT_TRUE(FromWords(square) == expect) << "n = " << n;
        }
    }
}

TEST(WordsMultiplyAdd, AgreesWithOracleAndReportsTheCarry) {
    // c + a * b over 2n words at every schoolbook length, the carry out of
    // the top word as GMP's bit 64n; all-ones operands and addend give the
    // longest carry chains and a carry out.
    OperandSource src(27);
    for (int32_t n = 1; n <= 50; ++n) {
        for (int trial = 0; trial < 4; ++trial) {
            Words a = RandomWords(src, n), b = RandomWords(src, n), c = RandomWords(src, 2 * n);
            if (trial == 1) {
                a.assign(a.size(), 0xffffffffu);
                b.assign(b.size(), 0xffffffffu);
                c.assign(c.size(), 0xffffffffu);
            }
            if (trial == 2) c.assign(c.size(), 0);
            Mpz expect;
            mpz_mul(expect.get(), FromWords(a).get(), FromWords(b).get());
            mpz_add(expect.get(), expect.get(), FromWords(c).get());
            const BignumWord carry = WordsMultiplyAdd(c.data(), a.data(), b.data(), n);
            Mpz got = FromWords(c);
            if (carry) {
                Mpz top;
                mpz_ui_pow_ui(top.get(), 2, static_cast<unsigned long>(64 * n));
                mpz_add(got.get(), got.get(), top.get());
            }
            ASSERT_LE(carry, 1u);
            ASSERT_TRUE(got == expect) << "n = " << n << ", trial = " << trial;
            if (trial == 1) {
                EXPECT_EQ(carry, 1u) << n;
            }
        }
    }
}

TEST(WordsMultiply, AllOnesCarryChains) {
    // (2^(32n) - 1)^2 has the longest carry chains in every path.
    for (int32_t n : {1, 50, 51, 52, 101, 103, 140}) {
        Words a(static_cast<size_t>(n), 0xffffffffu);
        Scratch scratch(KaratsubaScratchWords(n));
        Words c(static_cast<size_t>(2 * n));
        WordsMultiply(c.data(), a.data(), a.data(), n, scratch.words.get());
        Mpz expect;
        mpz_mul(expect.get(), FromWords(a).get(), FromWords(a).get());
        EXPECT_TRUE(FromWords(c) == expect) << n;
    }
}

TEST(WordsMultiply, MiddleTermCarriesIntoTheTop) {
    // Even n: the middle coefficient ends below the top of c, and with
    // a = 2^(32n) - 1 and b = 2^64 D + (D - 1), D = 2^(32 n/2), adding it
    // carries into the words of a1 b1 above it.
    for (int32_t n : {52, 60, 100, 102, 140}) {
        Words a(static_cast<size_t>(n), 0xffffffffu);
        Words b(static_cast<size_t>(n), 0xffffffffu);
        const int32_t top = n / 2;
        for (int32_t i = 0; i < top; ++i) b[i] = i == top - 3 ? 1 : 0;
        Scratch scratch(KaratsubaScratchWords(n));
        Words c(static_cast<size_t>(2 * n));
        WordsMultiply(c.data(), a.data(), b.data(), n, scratch.words.get());
        Mpz expect;
        mpz_mul(expect.get(), FromWords(a).get(), FromWords(b).get());
        EXPECT_TRUE(FromWords(c) == expect) << n;
    }
}

TEST(WordsReduce, RemainderAndShiftedQuotient) {
    OperandSource src(22);
    for (int trial = 0; trial < 1000 / kOracleScale; ++trial) {
        const int32_t mlen = 1 + static_cast<int32_t>(src.Below(60));
        const int32_t alen = mlen + 1 + static_cast<int32_t>(src.Below(60));
        Words m = RandomWords(src, mlen);
        m[0] |= 0x80000000u;
        Words a = RandomWords(src, alen);
        const int32_t qshift = static_cast<int32_t>(src.Below(70));
        Bignum q = BignumAlloc(alen - mlen + 1 + qshift / 32 + 2);
        Mpz ma = FromWords(a), mm = FromWords(m), eq, er;
        mpz_tdiv_qr(eq.get(), er.get(), ma.get(), mm.get());
        mpz_mul_2exp(eq.get(), eq.get(), static_cast<mp_bitcnt_t>(qshift));

        WordsReduce(a.data(), alen, m.data(), mlen, q, qshift);
        EXPECT_TRUE(FromWords(a) == er);  // the words above the remainder are zero
        EXPECT_TRUE(Mpz(q) == eq);
        BignumRelease(q);
    }
}

TEST(WordsReduce, DigitEstimateTwoTooLarge) {
    // With m = (2^31 + k, 2^32 - 1 - j, ...) and a running remainder whose
    // top word is m0 - 1, the two-word estimate exceeds the digit by 2: both
    // corrections are needed.
    OperandSource src(24);
    for (int trial = 0; trial < 500; ++trial) {
        const int32_t mlen = 2 + static_cast<int32_t>(src.Below(6));
        Words m = RandomWords(src, mlen);
        m[0] = 0x80000000u + src.Below(4);
        m[1] = 0xffffffffu - src.Below(2);
        Words a = RandomWords(src, mlen + 1);
        a[0] = m[0] - 1;
        Bignum q = BignumAlloc(3);
        Mpz ma = FromWords(a), mm = FromWords(m), eq, er;
        mpz_tdiv_qr(eq.get(), er.get(), ma.get(), mm.get());
        WordsReduce(a.data(), mlen + 1, m.data(), mlen, q, 0);
        ASSERT_TRUE(FromWords(a) == er);
        ASSERT_TRUE(Mpz(q) == eq);
        BignumRelease(q);
    }
}

// The final step of the reduction has three outcomes: (x + t n) / R below n
// (kept), at or above n (n subtracted), or above R (the addition carried out;
// n subtracted). The step chooses by mask; the table reaches all three and
// the results must equal x R^-1 mod n, the one value below n.
TEST(MontgomeryReduce, AgreesWithOracleInEveryFinalStep) {
    OperandSource src(23);
    int outcomes[3] = {0, 0, 0};  // kept, subtracted, carried
    for (int32_t len : {1, 2, 3, 16, 32, 49, 50, 51, 64, 65, 101, 128}) {
        for (int trial = 0; trial < 14; ++trial) {
            Words n = RandomWords(src, len);
            if (trial >= 10) {
                // n just below R: the quotient of a large x passes R.
                for (int32_t k = 0; k + 1 < len; ++k) n[k] = 0xffffffffu;
                if (trial == 10) n[len - 1] = 0xffffffffu;
            }
            n[len - 1] |= 1;
            if (n[0] == 0) n[0] = 1;
            Mpz mn = FromWords(n), r(1), inv;
            mpz_mul_2exp(r.get(), r.get(), 32 * len);
            ASSERT_NE(mpz_invert(inv.get(), mn.get(), r.get()), 0);
            Mpz mninv;
            mpz_sub(mninv.get(), r.get(), inv.get());
            Words wninv(static_cast<size_t>(len));
            size_t count = 0;
            mpz_export(wninv.data() + len - (mpz_sizeinbase(mninv.get(), 256) + 3) / 4, &count, 1,
                       sizeof(BignumWord), 0, 0, mninv.get());

            // x < n R: a random 2 len-word value reduced below n R.
            Mpz limit, x;
            mpz_mul(limit.get(), mn.get(), r.get());
            mpz_mod(x.get(), FromWords(RandomWords(src, 2 * len)).get(), limit.get());
            if (trial == 0 || trial >= 10) mpz_sub_ui(x.get(), limit.get(), 1 + trial - (trial >= 10 ? 10 : 0));
            Words wx(static_cast<size_t>(2 * len));
            if (mpz_sgn(x.get()) != 0) {
                mpz_export(wx.data() + 2 * len - (mpz_sizeinbase(x.get(), 256) + 3) / 4, &count, 1,
                           sizeof(BignumWord), 0, 0, x.get());
            }

            // Which outcome this case takes: q = (x + (x mninv mod R) n) / R.
            Mpz t, q;
            mpz_mul(t.get(), x.get(), mninv.get());
            mpz_mod(t.get(), t.get(), r.get());
            mpz_mul(t.get(), t.get(), mn.get());
            mpz_add(q.get(), x.get(), t.get());
            mpz_fdiv_q(q.get(), q.get(), r.get());
            const int outcome = mpz_cmp(q.get(), r.get()) >= 0 ? 2 : mpz_cmp(q.get(), mn.get()) >= 0 ? 1 : 0;
            ++outcomes[outcome];

            Scratch scratch(MontgomeryScratchWords(len));
            MontgomeryReduce(wx.data(), n.data(), wninv.data(), len, scratch.words.get());
            Mpz expect;
            mpz_invert(inv.get(), r.get(), mn.get());  // R^-1 mod n
            mpz_mul(expect.get(), x.get(), inv.get());
            mpz_mod(expect.get(), expect.get(), mn.get());
            EXPECT_TRUE(FromWords(wx.data() + len, len) == expect) << "len = " << len << ", trial = " << trial;
            for (int32_t k = 0; k < len; ++k) ASSERT_EQ(wx[k], 0u);
        }
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
}

TEST(MontgomeryNegInverse, AgreesWithOracle) {
    OperandSource src(24);
    // Lengths around the powers of two the iteration doubles through, and
    // past the Karatsuba threshold.
    for (int32_t len : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 49, 50, 51, 64, 65, 101, 128, 129}) {
        for (int trial = 0; trial < 10; ++trial) {
            Words n = RandomWords(src, len);
            if (trial == 0) n.assign(static_cast<size_t>(len), 0xffffffffu);  // n = R - 1
            if (trial == 1) n.assign(static_cast<size_t>(len), 0);            // n = 1
            n[len - 1] |= 1;
            Mpz mn = FromWords(n), r(1), expect;
            mpz_mul_2exp(r.get(), r.get(), 32 * len);
            ASSERT_NE(mpz_invert(expect.get(), mn.get(), r.get()), 0);
            mpz_sub(expect.get(), r.get(), expect.get());
            mpz_mod(expect.get(), expect.get(), r.get());  // -n^-1 mod R

            Words mninv(static_cast<size_t>(len), 0x5a5a5a5au);  // contents must not matter
            Scratch scratch(MontgomeryScratchWords(len));
            MontgomeryNegInverse(mninv.data(), n.data(), len, scratch.words.get());
            EXPECT_TRUE(FromWords(mninv) == expect) << "len = " << len << ", trial = " << trial;
        }
    }
}

}  // namespace
