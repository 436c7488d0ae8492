// Argon2 against Debian's libargon2 (the reference implementation, used
// here only as a test oracle) for random small parameters: all three
// variants, 1 to 4 lanes, tags of 4 to 128 bytes, with and without secret
// and associated data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/argon2.h"
#include "tests/support/argon2_reference.h"
#include "tests/support/hex.h"

namespace {

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

TEST(Argon2OracleTest, MatchesLibargon2OnRandomParameters) {
    std::mt19937 rng(9106);
    const Argon2Type kOurs[] = {Argon2Type::kArgon2d, Argon2Type::kArgon2i, Argon2Type::kArgon2id};
    for (int n = 0; n < 150; ++n) {
        const int type = n % 3;
        const uint32_t lanes = 1 + rng() % 4;
        const uint32_t memory = 8 * lanes + rng() % 120;  // not always a multiple of 4 x lanes
        const uint32_t passes = 1 + rng() % 4;
        const size_t tagLength = 4 + rng() % 125;
        std::vector<unsigned char> password = RandomBytes(rng, rng() % 40);
        std::vector<unsigned char> salt = RandomBytes(rng, 8 + rng() % 57);
        std::vector<unsigned char> secret = RandomBytes(rng, n % 4 == 0 ? rng() % 33 : 0);
        std::vector<unsigned char> associated = RandomBytes(rng, n % 5 == 0 ? rng() % 33 : 0);

        std::vector<unsigned char> expected(tagLength);
        ASSERT_TRUE(ReferenceArgon2(type, memory, passes, lanes, password.data(), password.size(), salt.data(),
                                    salt.size(), secret.data(), secret.size(), associated.data(),
                                    associated.size(), expected.data(), expected.size()));

        std::vector<unsigned char> tag(tagLength);
        ASSERT_TRUE(Argon2Derive({kOurs[type], memory, passes, lanes}, password.data(), password.size(),
                                   salt.data(), salt.size(), secret.data(), secret.size(), associated.data(),
                                   associated.size(), tag.data(), tag.size()));
        EXPECT_EQ(ToHex(tag), ToHex(expected)) << "type " << type << " m=" << memory << " t=" << passes
                                               << " p=" << lanes << " tag " << tagLength;
    }
}

}  // namespace
