#include "framework/base/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(AllocArray, ZeroCountGivesAUsableByte) {
    unsigned char* p = static_cast<unsigned char*>(AllocArray(0, 4));
    ASSERT_NE(p, nullptr);
    p[0] = 0xAB;  // the sanitizer build proves the byte is ours
    EXPECT_EQ(p[0], 0xAB);
    FreeMemory(p);
}

TEST(AllocArray, CountAtTheLimitPassesTheOverflowTest) {
    // floor(0x7fffffff / 0x40000000) = 1: one block of 1 GiB is allowed (and
    // must not be refused as an overflow), two are not.
    void* p = AllocArray(1, 0x40000000u);
    ASSERT_NE(p, nullptr);
    FreeMemory(p);
}

// TryAllocArray: null instead of the end of the process, for what does not
// fit the product limit or the heap (played by the fallible-allocation
// limit, which AllocArray does not heed).
TEST(TryAllocArray, NullWhereAllocArrayWouldEndTheProcess) {
    EXPECT_EQ(TryAllocArray(0x40000000u, 4), nullptr);
    EXPECT_EQ(TryAllocArray(0xffffffffu, 0xffffffffu), nullptr);
    EXPECT_EQ(TryAllocArray(1, 0), nullptr);
    void* p = TryAllocArray(0, 4);  // 0 bytes: a usable byte, as AllocArray gives
    ASSERT_NE(p, nullptr);
    FreeMemory(p);
    SetFallibleAllocationLimit(4096);
    EXPECT_EQ(TryAllocArray(4097, 1), nullptr);
    p = TryAllocArray(1024, 4);
    EXPECT_NE(p, nullptr);
    FreeMemory(p);
    p = AllocArray(8192, 1);  // not affected
    EXPECT_NE(p, nullptr);
    FreeMemory(p);
    SetFallibleAllocationLimit(0);
    p = TryAllocArray(8192, 1);
    EXPECT_NE(p, nullptr);
    FreeMemory(p);
}

using AllocArrayDeathTest = ::testing::Test;

TEST(AllocArrayDeathTest, OverflowingCountEndsTheProcess) {
    // 0x40000000 > floor(0x7fffffff / 4): refused before any allocation.
    EXPECT_EXIT(AllocArray(0x40000000u, 4), ::testing::ExitedWithCode(1),
                "Pageant Fatal Error: Out of memory!");
    // With one-byte elements the limit is 0x7fffffff itself, so 0x80000000 is the first count that
    // is refused.
    EXPECT_EXIT(AllocArray(0x80000000u, 1), ::testing::ExitedWithCode(1), "Out of memory!");
    // In 32-bit arithmetic this product wraps round to 1, so a test on the wrapped product would
    // let it pass.
    EXPECT_EXIT(AllocArray(0xffffffffu, 0xffffffffu), ::testing::ExitedWithCode(1), "Out of memory!");
    EXPECT_EXIT(AllocArray(2, 0x40000000u), ::testing::ExitedWithCode(1), "Out of memory!");
}

TEST(AllocArrayDeathTest, ResizeChecksTheProductToo) {
    void* p = AllocArray(4, 1);
    // 0x20000000 * 8 is 2^32, which wraps to 0 in 32 bits. The exit happens in the death test's
    // child process, so p is still owned here and has to be freed.
    EXPECT_EXIT(ResizeArray(p, 0x20000000u, 8), ::testing::ExitedWithCode(1), "Out of memory!");
    FreeMemory(p);
}

TEST(ResizeArray, KeepsContentAndNullAllocates) {
    char* p = static_cast<char*>(ResizeArray(nullptr, 4, 1));
    std::memcpy(p, "abcd", 4);
    p = static_cast<char*>(ResizeArray(p, 1000, 1));
    EXPECT_EQ(0, std::memcmp(p, "abcd", 4));
    p = static_cast<char*>(ResizeArray(p, 2, 1));
    EXPECT_EQ(0, std::memcmp(p, "ab", 2));
    FreeMemory(p);
}

int g_freesSeen = 0;

TEST(FreeMemory, NullIsHarmless) {
    // Nothing reaches the release path: the observer sees no block.
    static const MemoryObserver kCounter = {nullptr, [](void*) { ++g_freesSeen; }};
    g_freesSeen = 0;
    SetMemoryObserver(&kCounter);
    FreeMemory(nullptr);
    void* p = AllocArray(1, 1);
    FreeMemory(p);  // the observer itself works
    SetMemoryObserver(nullptr);
    EXPECT_EQ(g_freesSeen, 1);
}

TEST(WipeMemory, ZeroesExactlyTheGivenBytes) {
    unsigned char buf[8];
    std::memset(buf, 0x5A, sizeof buf);
    WipeMemory(buf + 2, 4);
    const unsigned char expect[8] = {0x5A, 0x5A, 0, 0, 0, 0, 0x5A, 0x5A};
    EXPECT_EQ(0, std::memcmp(buf, expect, 8));
    WipeMemory(buf, 0);
    EXPECT_EQ(buf[0], 0x5A);
    // Null with a nonzero length must return without writing; getting past this line is the check.
    WipeMemory(nullptr, 100);

    // Every start alignment and length, word-sized runs and ragged ends:
    // the given bytes become zero and their neighbours keep their value.
    alignas(16) unsigned char big[96];
    // The largest case ends at 15 + 70 = 85, which leaves 11 of the 96 bytes behind it to show a
    // write past the end.
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length <= 70; ++length) {
            std::memset(big, 0xA5, sizeof big);
            WipeMemory(big + offset, length);
            for (size_t i = 0; i < sizeof big; ++i) {
                const bool inside = i >= offset && i < offset + length;
                ASSERT_EQ(big[i], inside ? 0 : 0xA5) << offset << "+" << length << " at " << i;
            }
        }
    }
}

TEST(DuplicateString, CopiesIncludingTerminator) {
    EXPECT_EQ(DuplicateString(nullptr), nullptr);
    char* e = DuplicateString("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    FreeMemory(e);
    const char* src = "key comment";
    char* c = DuplicateString(src);
    EXPECT_NE(c, src);
    EXPECT_STREQ(c, src);
    FreeMemory(c);
}

// Records the size of every block handed out, to see FormatNew's growth.
std::vector<size_t> g_allocSizes;
void RecordAlloc(void*, size_t n) { g_allocSizes.push_back(n); }
// Either callback may be null: this observer ignores frees, and kCounter above ignores
// allocations.
const MemoryObserver kRecorder = {RecordAlloc, nullptr};

TEST(FormatNew, FitsOrGrowsOnce) {
    // The first block of 512 bytes holds 511 characters and the terminator. A text of 512
    // characters needs a second block of exactly 513 bytes, and one of 5000 needs 5001.
    struct Case {
        size_t length;
        std::vector<size_t> allocations;
    } cases[] = {
        {0, {512}}, {511, {512}}, {512, {512, 513}}, {5000, {512, 5001}},
    };
    for (const Case& c : cases) {
        std::string expect(c.length, 'x');
        g_allocSizes.clear();
        SetMemoryObserver(&kRecorder);
        char* text = FormatNew("%s", expect.c_str());
        SetMemoryObserver(nullptr);
        EXPECT_EQ(std::string(text), expect) << c.length;
        EXPECT_EQ(g_allocSizes, c.allocations) << c.length;
        FreeMemory(text);
    }
}

TEST(FormatNew, FormatsArguments) {
    char* text = FormatNew("%s-%d-%08x", "ssh-rsa", 1024, 0xbeefu);
    EXPECT_STREQ(text, "ssh-rsa-1024-0000beef");
    FreeMemory(text);
}

TEST(UnsignedToInt, TwosComplement) {
    EXPECT_EQ(UnsignedToInt(0), 0);
    EXPECT_EQ(UnsignedToInt(0x7fffffffu), 0x7fffffff);
    EXPECT_EQ(UnsignedToInt(0x80000000u), INT32_MIN);
    EXPECT_EQ(UnsignedToInt(0xffffffffu), -1);
}

}  // namespace
