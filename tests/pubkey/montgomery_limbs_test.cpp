// The 64-bit limbs under the Montgomery context, against GMP: every product
// fully reduced (below n, not only below 2n) and equal to a b R'^-1 mod n
// (for a < n and b < n, or b < R' as MontgomeryMultiply allows),
// over moduli of every shape at the lengths compiled at a fixed limb count
// and around them, odd word counts (half a limb unused) among them.
#include <gtest/gtest.h>

#include <vector>

#include "pubkey/montgomery_limbs.h"
#include "tests/pubkey/bignum_oracle.h"

#if defined(KEYFERRY_MONTGOMERY_LIMBS)
namespace {

using Top = OperandSource::Top;
using Parity = OperandSource::Parity;

// x (limbs) as a number.
Mpz FromLimbs(const std::vector<MontgomeryLimb>& x) {
    Mpz r;
    mpz_import(r.get(), x.size(), -1, sizeof(MontgomeryLimb), 0, 0, x.data());
    return r;
}

// A random value below n, as limbs; some n - 1 (the largest operand).
std::vector<MontgomeryLimb> Below(OperandSource& src, const Mpz& n, int32_t count, bool largest) {
    Mpz v;
    if (largest) {
        mpz_sub_ui(v.get(), n.get(), 1);
    } else {
        Bignum x = src.Value(2 * count);
        v = Mpz(x);
        BignumRelease(x);
        mpz_mod(v.get(), v.get(), n.get());
    }
    std::vector<MontgomeryLimb> limbs(count, 0);
    mpz_export(limbs.data(), nullptr, -1, sizeof(MontgomeryLimb), 0, 0, v.get());
    return limbs;
}

TEST(MontgomeryLimbs, ProductsAreFullyReduced) {
    OperandSource src(33);
    const Top tops[] = {Top::kAny, Top::kNoShift, Top::kOne};
    for (int32_t words : {1, 2, 3, 15, 16, 31, 32, 33, 47, 48, 49, 63, 64, 65, 70}) {
        for (Top top : tops) {
            Bignum m = src.Modulus(words, top, Parity::kOdd);
            if (words == 1 && m[1] == 1) m[1] = 3;
            // Most significant first, as the context holds it.
            std::vector<BignumWord> mw(words);
            for (int32_t i = 0; i < words; ++i) mw[i] = m[words - i];
            MontgomeryLimbs limbs;
            MontgomeryLimbsInit(&limbs, mw.data(), words);
            const int32_t count = limbs.count;
            ASSERT_EQ(count, (words + 1) / 2);
            const Mpz n(m);
            Mpz rinv, r;
            mpz_ui_pow_ui(r.get(), 2, 64 * count);
            ASSERT_NE(mpz_invert(rinv.get(), r.get(), n.get()), 0);
            for (int trial = 0; trial < 12; ++trial) {
                const auto a = Below(src, n, count, trial % 4 == 0);
                auto b = Below(src, n, count, trial % 3 == 0);
                if (trial % 4 == 2) {  // b below R' but not below n: a b < n R' all the same
                    for (MontgomeryLimb& limb : b) limb = ~limb;
                }
                std::vector<MontgomeryLimb> out(count);
                const bool square = trial % 2 == 1;
                LimbsMultiply(&limbs, out.data(), a.data(), square ? a.data() : b.data());
                Mpz expect;
                mpz_mul(expect.get(), FromLimbs(a).get(), FromLimbs(square ? a : b).get());
                mpz_mul(expect.get(), expect.get(), rinv.get());
                mpz_mod(expect.get(), expect.get(), n.get());
                EXPECT_TRUE(FromLimbs(out) == expect) << words << " words, " << (square ? "square" : "product")
                                                     << " mod " << Hex(m);
            }
            MontgomeryLimbsRelease(&limbs);
            BignumRelease(m);
        }
    }
}

TEST(MontgomeryLimbs, WordsRoundTrip) {
    for (int32_t len : {1, 2, 5, 32, 33}) {
        std::vector<BignumWord> w(len), back(len);
        for (int32_t i = 0; i < len; ++i) w[i] = 0x01020304u * static_cast<BignumWord>(i + 1) ^ 0xdeadbeefu;
        std::vector<MontgomeryLimb> limbs((len + 1) / 2);
        LimbsFromWords(limbs.data(), w.data(), len);
        // The least significant limb holds the last two words.
        if (len >= 2) {
            EXPECT_EQ(limbs[0], (static_cast<MontgomeryLimb>(w[len - 2]) << 32) | w[len - 1]);
        }
        if (len % 2 == 1) {
            EXPECT_EQ(limbs.back(), w[0]) << "the top limb's upper half is zero";
        }
        LimbsToWords(back.data(), limbs.data(), len);
        EXPECT_EQ(back, w);
    }
}

}  // namespace
#endif
