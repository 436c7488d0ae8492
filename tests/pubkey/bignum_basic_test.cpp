// Representation, conversions, accessors, comparison, addition, subtraction.
#include <gtest/gtest.h>

#include <vector>

#include "pubkey/bignum.h"
#include "tests/pubkey/bignum_oracle.h"

namespace {

// Pins the layout the other tests rely on: word 0 holds the length L and words 1 to L hold the
// value, least significant first, so zero is a bare length 0 and one is {1, 1}.
TEST(Bignum, ConstantsAndAllocation) {
    EXPECT_EQ(BignumZero[0], 0u);
    EXPECT_EQ(BignumOne[0], 1u);
    EXPECT_EQ(BignumOne[1], 1u);
    BignumRelease(BignumZero);  // ignored: the constants live for the process
    BignumRelease(BignumOne);
    EXPECT_EQ(BignumOne[1], 1u);

    Bignum x = BignumAlloc(3);
    // A fresh number must read as zero in each of its words, because later tests fill only part of
    // an allocation and count on the rest being 0.
    EXPECT_EQ(WordsOf(x), (std::vector<BignumWord>{0, 0, 0}));
    Bignum c = BignumClone(x);
    EXPECT_EQ(c[0], 3u);
    BignumRelease(c);
    BignumRelease(x);

    // 2^n needs n / 32 + 1 words, with bit n % 32 set in the highest. For n = 95 that is 3 words
    // and bit 31, so the top word is 0x80000000.
    struct { int32_t n; std::vector<BignumWord> words; } powers[] = {
        {0, {1}}, {31, {0x80000000u}}, {32, {0, 1}}, {95, {0, 0, 0x80000000u}},
    };
    for (const auto& p : powers) {
        Bignum t = BignumPowerOfTwo(p.n);
        EXPECT_EQ(WordsOf(t), p.words) << p.n;
        BignumRelease(t);
    }
}

TEST(BignumDeathTest, NegativeLengthIsRefused) {
    // EXPECT_EXIT runs the statement in a child process, so the exit with status 1 does not end
    // the test run; the text is matched against the child's stderr.
    EXPECT_EXIT(BignumAlloc(-1), ::testing::ExitedWithCode(1), "Out of memory!");
}

TEST(Bignum, FromBigEndianEdgeCases) {
    // Bytes are grouped into words from the end of the array: in the five-byte case 34 56 78 9a
    // form the lowest word and the leftover 12 the second.
    struct {
        std::vector<unsigned char> bytes;
        std::vector<BignumWord> words;
    } cases[] = {
        {{}, {}},
        {{0, 0, 0, 0, 1}, {1}},  // two words allocated, trimmed to one
        {{0, 0, 0, 0}, {0}},     // zero keeps one word
        {{0x12, 0x34, 0x56, 0x78, 0x9a}, {0x3456789a, 0x12}},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, {0, 0x80000000u}},
    };
    for (const auto& c : cases) {
        Bignum x = BignumFromBigEndian(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(WordsOf(x), c.words);
        BignumRelease(x);
    }
}

TEST(Bignum, FromBigEndianAgreesWithOracle) {
    OperandSource src(1);
    for (int trial = 0; trial < 2000 / kOracleScale; ++trial) {
        std::vector<unsigned char> bytes(src.Below(560));
        for (auto& b : bytes) b = static_cast<unsigned char>(src.Word());
        if (!bytes.empty() && src.Below(3) == 0) bytes[0] = 0;  // leading zeros
        Bignum x = BignumFromBigEndian(bytes.data(), static_cast<int32_t>(bytes.size()));
        Mpz expect;
        mpz_import(expect.get(), bytes.size(), 1, 1, 1, 0, bytes.data());
        EXPECT_TRUE(Mpz(x) == expect);
        // Empty input has length 0, while input of only zero bytes keeps one word, so the two
        // zeros need different expected lengths.
        EXPECT_EQ(static_cast<int32_t>(x[0]), bytes.empty() ? 0 : TrimmedLength(expect));
        // Byte access is the inverse; beyond 4 L and below 0 reads 0.
        for (int32_t i = 0; i < static_cast<int32_t>(bytes.size()); ++i) {
            // Byte 0 is the least significant, hence the mirrored index. Trimmed leading zeros fit
            // too: {0, 0, 0, 0, 1} has length 1, so byte 4 lies past the end and reads 0, as
            // bytes[0] is.
            ASSERT_EQ(BignumGetByte(x, i), bytes[bytes.size() - 1 - i]);
        }
        EXPECT_EQ(BignumGetByte(x, -1), 0);
        EXPECT_EQ(BignumGetByte(x, static_cast<int32_t>(4 * x[0])), 0);
        // mpz_sizeinbase returns 1 for zero, whereas BignumBitLength gives 0, so zero is handled
        // apart.
        EXPECT_EQ(BignumBitLength(x), mpz_sgn(expect.get()) ? static_cast<int32_t>(mpz_sizeinbase(expect.get(), 2)) : 0);
        BignumRelease(x);
    }
}

TEST(Bignum, SizesAndBitLengths) {
    // With b significant bits, the Ssh1 size is 2 + (b + 7) / 8 and the Ssh2 size is 4 + b / 8 +
    // 1, which leaves room for a clear sign bit. For b = 8 that gives 3 and 6. Zero words on top
    // do not count, as the two 33-bit rows show.
    struct { std::vector<BignumWord> words; int32_t bits, ssh1, ssh2; } cases[] = {
        {{}, 0, 2, 5},         {{0}, 0, 2, 5},        {{1}, 1, 3, 5},
        {{0x7f}, 7, 3, 5},     {{0x80}, 8, 3, 6},     {{0xff}, 8, 3, 6},
        {{0x100}, 9, 4, 6},    {{0, 1}, 33, 7, 9},    {{0, 1, 0, 0}, 33, 7, 9},
        {{0xffffffffu}, 32, 6, 9},
    };
    for (const auto& c : cases) {
        Bignum x = Make(c.words);
        EXPECT_EQ(BignumBitLength(x), c.bits) << Hex(x);
        EXPECT_EQ(BignumSsh1Size(x), c.ssh1) << Hex(x);
        EXPECT_EQ(BignumSsh2Size(x), c.ssh2) << Hex(x);
        BignumRelease(x);
    }
}

TEST(Bignum, GetByteOutOfRange) {
    Bignum x = Make({0x04030201});
    const int32_t indexes[] = {-2147483647 - 1, -1, 4, 5, 2147483647};
    for (int32_t i : indexes) EXPECT_EQ(BignumGetByte(x, i), 0) << i;
    EXPECT_EQ(BignumGetByte(x, 0), 1);
    EXPECT_EQ(BignumGetByte(x, 3), 4);
    EXPECT_EQ(BignumGetByte(BignumZero, 0), 0);
    BignumRelease(x);
}

TEST(Bignum, Ssh1ReadWrite) {
    // The format is a two-byte big-endian bit count followed by (bits + 7) / 8 data bytes. A count
    // of 9 needs 2 data bytes, so 4 bytes are consumed, or -1 is returned when one is missing.
    struct { std::vector<unsigned char> data; int32_t consumed; std::vector<BignumWord> words; } cases[] = {
        {{0, 0}, 2, {}},
        {{0, 0, 0xaa}, 2, {}},  // bit count 0: exactly 2 bytes
        {{0}, -1, {}},
        {{}, -1, {}},
        {{0, 9, 0x01, 0x02}, 4, {0x0102}},
        {{0, 9, 0x01}, -1, {}},
        {{0, 1, 0xff}, 3, {0xff}},  // more bits than announced: taken as it is
        {{0, 16, 0, 1}, 4, {1}},    // fewer significant bits than announced
    };
    for (const auto& c : cases) {
        Bignum x = reinterpret_cast<Bignum>(&cases);  // sentinel: must stay untouched on failure
        Bignum* slot = &x;
        int32_t consumed = BignumReadSsh1(c.data.data(), static_cast<int32_t>(c.data.size()), slot);
        EXPECT_EQ(consumed, c.consumed);
        // A null slot only measures: the return value must be the same as when a number is
        // delivered.
        EXPECT_EQ(BignumReadSsh1(c.data.data(), static_cast<int32_t>(c.data.size()), nullptr), c.consumed);
        if (consumed < 0) {
            EXPECT_EQ(x, reinterpret_cast<Bignum>(&cases));
        } else {
            EXPECT_EQ(WordsOf(x), c.words);
            BignumRelease(x);
        }
    }

    // Bit count 1024 needs 130 bytes.
    std::vector<unsigned char> data(130, 0x5a);
    data[0] = 0x04;
    data[1] = 0x00;
    Bignum x = nullptr;
    EXPECT_EQ(BignumReadSsh1(data.data(), 129, &x), -1);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(BignumReadSsh1(data.data(), 130, &x), 130);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x[0], 32u);
    EXPECT_EQ(x[32], 0x5a5a5a5au);
    BignumRelease(x);

    // Write then read back, over random values; the write size is the Ssh1 size.
    OperandSource src(2);
    for (int trial = 0; trial < 500; ++trial) {
        Bignum v = src.Operand(60);
        // One spare byte holding 0xee sits behind the announced size and must survive the write.
        std::vector<unsigned char> out(BignumSsh1Size(v) + 1, 0xee);
        int32_t written = BignumWriteSsh1(out.data(), v);
        ASSERT_EQ(written, BignumSsh1Size(v));
        EXPECT_EQ(out[written], 0xee);
        EXPECT_EQ((out[0] << 8) | out[1], BignumBitLength(v));
        Bignum back = nullptr;
        EXPECT_EQ(BignumReadSsh1(out.data(), written, &back), written);
        // Compared by value rather than word for word, because the written form holds only
        // significant bytes and so cannot preserve zero words on top.
        EXPECT_EQ(BignumCompare(back, v), 0);
        // Any truncation fails without allocating.
        for (int32_t cut = 0; cut < written; cut += 1 + cut / 4) {
            Bignum none = nullptr;
            ASSERT_EQ(BignumReadSsh1(out.data(), cut, &none), -1);
            ASSERT_EQ(none, nullptr);
        }
        BignumRelease(back);
        BignumRelease(v);
    }
}

TEST(Bignum, PutBitAgreesWithOracle) {
    OperandSource src(3);
    for (int trial = 0; trial < 1000; ++trial) {
        Bignum x = src.Value(1 + src.Below(20));
        Mpz expect(x);
        const uint32_t before = x[0];
        for (int k = 0; k < 10; ++k) {
            int32_t i = static_cast<int32_t>(src.Below(32 * x[0]));
            int v = static_cast<int>(src.Below(2));
            BignumPutBit(x, i, v);
            if (v)
                mpz_setbit(expect.get(), i);
            else
                mpz_clrbit(expect.get(), i);
        }
        EXPECT_TRUE(Mpz(x) == expect);
        // Clearing the highest bits must not trim the number: the length word stays as allocated.
        EXPECT_EQ(x[0], before);
        // Indexes outside the number's words change nothing.
        const int32_t outside[] = {-1, static_cast<int32_t>(32 * x[0]), 2147483647};
        for (int32_t i : outside) BignumPutBit(x, i, 1);
        EXPECT_TRUE(Mpz(x) == expect);
        BignumRelease(x);
    }
}

TEST(Bignum, CompareEdgeCases) {
    Bignum zeroOneWord = Make({0});
    Bignum oneExtra = Make({1, 0, 0});
    Bignum big = Make({0, 1});
    Bignum top = Make({0xffffffffu});
    EXPECT_EQ(BignumCompare(BignumZero, zeroOneWord), 0);
    EXPECT_EQ(BignumCompare(zeroOneWord, BignumZero), 0);
    EXPECT_EQ(BignumCompare(oneExtra, BignumOne), 0);
    EXPECT_EQ(BignumCompare(BignumOne, oneExtra), 0);
    EXPECT_EQ(BignumCompare(big, top), 1);  // words compare unsigned
    EXPECT_EQ(BignumCompare(top, big), -1);
    EXPECT_EQ(BignumCompare(BignumZero, BignumOne), -1);
    BignumRelease(zeroOneWord);
    BignumRelease(oneExtra);
    BignumRelease(big);
    BignumRelease(top);
}

TEST(Bignum, CompareSumDifferenceAgreeWithOracle) {
    OperandSource src(4);
    for (int trial = 0; trial < 4000 / kOracleScale; ++trial) {
        Bignum a = src.Operand(140);
        // Near-equal pairs exercise long borrow chains and equality.
        Bignum b = src.Below(4) == 0 ? BignumClone(a) : src.Operand(140);
        // Flipping at most the lowest bit turns a clone into a neighbour that differs by 1; a
        // number of length 0 has no word 1 to flip.
        if (src.Below(3) == 0 && b[0] > 0) b[1] ^= src.Below(2);
        Mpz ma(a), mb(b);
        const int cmp = mpz_cmp(ma.get(), mb.get());
        // mpz_cmp promises only the sign, so it is reduced to the exact -1, 0 or 1 that
        // BignumCompare returns.
        EXPECT_EQ(BignumCompare(a, b), (cmp > 0) - (cmp < 0));

        Bignum sum = BignumSum(a, b);
        Mpz expectSum;
        mpz_add(expectSum.get(), ma.get(), mb.get());
        EXPECT_TRUE(Mpz(sum) == expectSum);
        EXPECT_EQ(static_cast<int32_t>(sum[0]), expectSum.Words());  // highest word

        Bignum diff = BignumDifference(a, b);
        if (cmp < 0) {
            EXPECT_EQ(diff, nullptr);
        } else {
            ASSERT_NE(diff, nullptr);
            Mpz expectDiff;
            mpz_sub(expectDiff.get(), ma.get(), mb.get());
            EXPECT_TRUE(Mpz(diff) == expectDiff);
            EXPECT_EQ(static_cast<int32_t>(diff[0]), expectDiff.Words());
            BignumRelease(diff);
        }
        BignumRelease(sum);
        BignumRelease(a);
        BignumRelease(b);
    }
}

TEST(Bignum, DifferenceEdgeCases) {
    Bignum two = Make({2});
    // Equal operands yield a real number of length 0, not null, which is kept for a negative
    // result. The caller still has to release it.
    Bignum d = BignumDifference(two, two);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0u);
    BignumRelease(d);
    EXPECT_EQ(BignumDifference(BignumOne, two), nullptr);
    d = BignumDifference(BignumZero, BignumZero);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0u);
    BignumRelease(d);
    BignumRelease(two);
}

TEST(Bignum, Decrement) {
    // The borrow runs upward through zero words in place: {0, 0, 1} is 2^64 and becomes two words
    // of ones. The emptied top word stays, as the length is not changed.
    struct { std::vector<BignumWord> in, out; } cases[] = {
        {{0, 1}, {0xffffffffu, 0}},  // 2^32: the length stays 2
        {{1}, {0}},
        {{5, 0, 0}, {4, 0, 0}},
        {{0, 0, 1}, {0xffffffffu, 0xffffffffu, 0}},
    };
    for (const auto& c : cases) {
        Bignum x = Make(c.in);
        BignumDecrement(x);
        EXPECT_EQ(WordsOf(x), c.out);
        BignumRelease(x);
    }
    Bignum empty = BignumAlloc(0);
    BignumDecrement(empty);  // outside the precondition: nothing to touch
    EXPECT_EQ(empty[0], 0u);
    BignumRelease(empty);

    OperandSource src(5);
    for (int trial = 0; trial < 1000; ++trial) {
        Bignum x = src.Operand(30);
        // Decrementing needs a value above zero. The comparison also filters out zeros stored in
        // several words, which a look at the length would miss.
        if (BignumCompare(x, BignumZero) == 0) {
            BignumRelease(x);
            continue;
        }
        Mpz expect(x);
        mpz_sub_ui(expect.get(), expect.get(), 1);
        const uint32_t before = x[0];
        BignumDecrement(x);
        EXPECT_TRUE(Mpz(x) == expect);
        EXPECT_EQ(x[0], before);
        BignumRelease(x);
    }
}

}  // namespace
