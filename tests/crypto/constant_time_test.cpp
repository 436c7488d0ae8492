#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/constant_time.h"
#ifndef _WIN32
#include "tests/support/secret_marks.h"
#endif

namespace {

TEST(ConstantTimeEqual, AgreesWithMemcmpWhereverTheDifferenceLies) {
    const std::string base = "0123456789abcdef0123456789abcdef01234567";  // a MAC's 40 hex digits
    EXPECT_TRUE(ConstantTimeEqual(base.data(), base.data(), 0));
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

#ifndef _WIN32
// Under memcheck (the memcheck tree) both operands are marked secret and
// only the verdict is released: a comparison that stopped at the first
// difference, or looked anything up by a byte, branches or indexes on a
// secret and memcheck counts it, wherever the difference lies.
TEST(ConstantTimeEqual, TakesNoBranchAndNoAddressFromTheBytes) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    const std::string base = "0123456789abcdef0123456789abcdef01234567";
    for (size_t at = 0; at <= base.size(); ++at) {  // at == size: no difference
        std::string a = base, b = base;
        if (at < base.size()) b[at] = static_cast<char>(b[at] ^ 0x5a);
        const unsigned long before = SecretDependenceErrors();
        MarkSecret(&a[0], a.size());
        MarkSecret(&b[0], b.size());
        bool same = ConstantTimeEqual(a.data(), b.data(), a.size());
        MarkPublic(&same, sizeof same);
        const unsigned long errors = SecretDependenceErrors() - before;
        MarkPublic(&a[0], a.size());
        MarkPublic(&b[0], b.size());
        EXPECT_EQ(errors, 0u) << "difference at " << at;
        EXPECT_EQ(same, at == base.size()) << at;
    }
}
#endif

}  // namespace
