/*
 * Checks a byte-range comparison by altering one position at a time in a 40-character string,
 * testing the result but not the timing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/constant_time.h"

namespace {

TEST(ConstantTimeEqual, AgreesWithMemcmpWhereverTheDifferenceLies) {
    const std::string base = "0123456789abcdef0123456789abcdef01234567";  // a MAC's 40 hex digits
    EXPECT_TRUE(ConstantTimeEqual(base.data(), base.data(), 0));
    // The temporary copy puts equal bytes at another address, so the match cannot come from equal
    // pointers.
    EXPECT_TRUE(ConstantTimeEqual(base.data(), std::string(base).data(), base.size()));
    for (size_t at = 0; at < base.size(); ++at) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string other = base;
            other[at] = static_cast<char>(other[at] ^ flip);
            EXPECT_FALSE(ConstantTimeEqual(base.data(), other.data(), base.size())) << at;
            // Only the first n bytes count.
            EXPECT_TRUE(ConstantTimeEqual(base.data(), other.data(), at));
        }
    }
}

}  // namespace
