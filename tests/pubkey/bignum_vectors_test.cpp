// Bignum against vectors computed with Python's integers at build time: the
// oracle for builds that have no GMP (the 32-bit Windows one above all).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pubkey/bignum.h"
#include "tests/support/hex.h"
#include "tests/support/vector_keys.h"

namespace {

// Each vector names an operation and gives its operands and results as hex strings; the test
// parses the operands, runs the matching Bignum function and compares the result as text.
// BignumToHex drops leading zeros, so results of different word lengths compare by value, and
// lengths are checked separately where they matter. The meaning of expected2 depends on the
// operation: the quotient for a division, and for an inverse a marker that is empty when none
// exists.
struct Vector {
    const char* op;
    const char* a;
    const char* b;
    const char* m;
    const char* expected;
    const char* expected2;
};

const Vector kVectors[] = {
#include "tests/pubkey/bignum_vectors.inc"
};

std::string BignumToHex(const BignumWord* x) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Word 0 holds the count of 32-bit words, so the top byte has index 4 * count - 1. The cast
    // keeps this signed: a count of 0 starts at -1 and the loop does not run.
    for (int32_t i = 4 * static_cast<int32_t>(x[0]) - 1; i >= 0; --i) {
        const int byte = BignumGetByte(x, i);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    // One word of 0x0a01 is first written as 00000a01 and becomes a01. Zero has no digit to start
    // from and takes the other branch.
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "" : hex.substr(first);
}

TEST(BignumVectors, AgreeWithPythonIntegers) {
    int checked = 0;
    for (const Vector& v : kVectors) {
        const std::string op = v.op;
        Bignum a = BignumFromHex(v.a);
        Bignum b = BignumFromHex(v.b);
        Bignum m = BignumFromHex(v.m);
        SCOPED_TRACE(op + " a=" + v.a + " b=" + v.b + " m=" + v.m);
        if (op == "product") {
            Bignum r = BignumProduct(a, b);
            EXPECT_EQ(BignumToHex(r), v.expected);
            BignumRelease(r);
        } else if (op == "divide") {
            Bignum r = BignumRemainder(a, m);
            EXPECT_EQ(BignumToHex(r), v.expected);
            // The remainder keeps the word count of the modulus, even when its top words are zero.
            EXPECT_EQ(r[0], m[0]);
            Bignum s = BignumRemainderSecret(a, m);
            EXPECT_EQ(BignumCompare(s, r), 0);
            EXPECT_EQ(s[0], m[0]);
            BignumRelease(s);
            // A quotient never has more words than the dividend.
            Bignum q = BignumAlloc(static_cast<int32_t>(a[0]));
            BignumDivide(a, m, nullptr, q);
            EXPECT_EQ(BignumToHex(q), v.expected2);
            BignumRelease(q);
            BignumRelease(r);
        } else if (op == "mulmod") {
            Bignum r = BignumMulMod(a, b, m);
            EXPECT_EQ(BignumToHex(r), v.expected);
            BignumRelease(r);
        } else if (op == "powmod") {
            Bignum r = BignumPowMod(a, b, m);
            EXPECT_EQ(BignumToHex(r), v.expected);
            // The count is tested first, because word 1 exists only when it is above 0.
            if (m[0] > 0 && (m[1] & 1) != 0) {  // odd moduli: the constant-time method too
                Bignum s = BignumPowModSecret(a, b, m);
                EXPECT_EQ(BignumCompare(s, r), 0);
                BignumRelease(s);
            }
            BignumRelease(r);
        } else if (op == "inverse") {
            Bignum r = BignumInverseMod(a, m);
            if (std::string(v.expected2).empty()) {
                EXPECT_EQ(r, nullptr);
            } else {
                // This has to stop the test, since BignumToHex would read through the null
                // pointer.
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(BignumToHex(r), v.expected);
                BignumRelease(r);
            }
        } else {
            ADD_FAILURE() << "unknown operation " << op;
        }
        ++checked;
        BignumRelease(a);
        BignumRelease(b);
        BignumRelease(m);
    }
    // Guards against an empty or cut-off table, with which the loop would pass without checking
    // much.
    EXPECT_GT(checked, 200);
}

}  // namespace
