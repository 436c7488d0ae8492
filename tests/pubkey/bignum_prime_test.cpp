// The probable-prime test against GMP's, over small numbers one by one,
// numbers built to fool weaker tests, and random primes and products.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pubkey/bignum.h"
#include "tests/pubkey/bignum_oracle.h"
#include "pubkey/bignum_prime.h"

namespace {

Bignum FromMpz(const Mpz& z) {
    size_t words = (mpz_sizeinbase(z.get(), 2) + 31) / 32;
    Bignum x = BignumAlloc(static_cast<int32_t>(words));
    size_t written = 0;
    mpz_export(x + 1, &written, -1, sizeof(BignumWord), 0, 0, z.get());
    return x;
}

bool Ours(const Mpz& z) {
    Bignum x = FromMpz(z);
    bool prime = BignumIsProbablePrime(x, 40);
    BignumRelease(x);
    return prime;
}

bool Gmps(const Mpz& z) { return mpz_probab_prime_p(z.get(), 40) != 0; }

TEST(BignumIsProbablePrime, AgreesWithGmpOnEveryNumberBelow5000) {
    for (unsigned long n = 0; n < 5000; ++n) {
        Mpz z(n);
        EXPECT_EQ(Ours(z), Gmps(z)) << n;
    }
}

TEST(BignumIsProbablePrime, RefusesCompositesThatFoolWeakerTests) {
    // Carmichael numbers (Fermat liars to every coprime base) and strong
    // pseudoprimes to base 2 and to the first prime bases.
    static const char* const kComposites[] = {
        "561", "1105", "1729", "2465", "8911", "2047", "3277", "4033", "3215031751",
        "3825123056546413051", "318665857834031151167461",
        "3317044064679887385961981",
    };
    for (const char* text : kComposites) {
        Mpz z;
        ASSERT_EQ(mpz_set_str(z.get(), text, 10), 0);
        EXPECT_FALSE(Gmps(z)) << text;
        EXPECT_FALSE(Ours(z)) << text;
    }
}

TEST(BignumIsProbablePrime, RandomPrimesAndTheirProducts) {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, 2053);
    for (int bits : {32, 33, 64, 80, 159, 160, 256}) {
        for (int i = 0; i < 8; ++i) {
            Mpz a, p, q, product;
            mpz_urandomb(a.get(), state, bits);
            mpz_setbit(a.get(), bits - 1);
            mpz_nextprime(p.get(), a.get());
            EXPECT_TRUE(Ours(p)) << bits;
            mpz_add_ui(a.get(), p.get(), 2);
            mpz_nextprime(q.get(), a.get());
            mpz_mul(product.get(), p.get(), q.get());
            EXPECT_FALSE(Ours(product)) << bits;
            mpz_add_ui(a.get(), p.get(), 2);  // odd, prime or not: as GMP says
            EXPECT_EQ(Ours(a), Gmps(a)) << bits;
        }
    }
    gmp_randclear(state);
}

}  // namespace
