/*
 * Drives the line-level readers of the key-file parser one call at a time: header names, value
 * lines, line counts and Base64 sections. A Reading puts a small text behind a reader at a chosen
 * offset. The position is the state that successive reads share: a successful read leaves it on
 * the first byte not yet consumed, where the next read begins. Values and sections come back in
 * blocks that the tests free with FreeMemory.
 */
#include "keyfiles/ppk_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/base/memory.h"
#include "tests/keyfiles/test_support.h"

namespace {

// A reader over an exact-size copy of text, positioned at start.
struct Reading {
    // The reader works on buffer's bytes, so a Reading must stay alive while its reader is used. A
    // start other than 0 acts as if earlier lines had been read already.
    explicit Reading(const std::string& text, int32_t start = 0) : buffer(BytesOf(text)) {
        PpkStartReading(&reader, buffer.data(), buffer.length());
        reader.position = start;
    }
    ExactBuffer buffer;
    PpkLineReader reader{};
};

const std::string kFill(40, 'z');  // keeps the data above the 39-byte minimum

TEST(PpkReadHeader, NameRules) {
    struct Case {
        const char* what;
        std::string text;
        const char* expected;
        bool ok;
        int32_t after;  // position after a successful read
    };
    const std::string name38(38, 'N');
    // A matched header leaves the position on the value's first byte: "Comment: " is 7 + 2 = 9
    // bytes, and 38 characters plus ": " give 40. The name must agree in full and in case, with
    // colon and blank on the same line.
    const Case cases[] = {
        {"plain", "Comment: x\n" + kFill, "Comment", true, 9},
        {"empty value", "Comment: \n" + kFill, "Comment", true, 9},
        {"other name", "Comments: x\n" + kFill, "Comment", false, 0},
        {"prefix only", "Commen: x\n" + kFill, "Comment", false, 0},
        {"case differs", "comment: x\n" + kFill, "Comment", false, 0},
        {"no blank", "Comment:x\n" + kFill, "Comment", false, 0},
        {"tab instead of blank", "Comment:\tx\n" + kFill, "Comment", false, 0},
        {"LF before colon", "Comm\nent: x\n" + kFill, "Comment", false, 0},
        {"CR before colon", "Comm\rent: x\n" + kFill, "Comment", false, 0},
        {"38 characters", name38 + ": x\n" + kFill, name38.c_str(), true, 40},
        {"39 characters", name38 + "N: x\n" + kFill, (name38 + "N").c_str(), false, 0},
        {"zero byte inside name", std::string("Comment\0x: v\n", 13) + kFill, "Comment", false, 0},
    };
    for (const Case& c : cases) {
        Reading r(c.text);
        EXPECT_EQ(PpkReadHeader(&r.reader, c.expected), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.reader.position, c.after) << c.what;
        }
    }
}

TEST(PpkReadHeader, EndOfData) {
    // The colon as the last byte, a name running into the end, and the
    // 39-byte whole-data minimum.
    std::string head(37, 'y');
    {
        // The 37 bytes and their LF put the name at offset 38. With 43 bytes in all the data is
        // above the minimum, so it is the missing blank that fails the read.
        Reading r(head + "\nName:", 38);
        EXPECT_FALSE(PpkReadHeader(&r.reader, "Name"));
    }
    {
        Reading r(head + "\nNameNa", 38);
        EXPECT_FALSE(PpkReadHeader(&r.reader, "NameNa"));
    }
    {
        Reading r(head + "\nName: ", 38);  // blank is the last byte: the header is complete
        EXPECT_TRUE(PpkReadHeader(&r.reader, "Name"));
        EXPECT_EQ(r.reader.position, r.reader.length);
    }
    {
        Reading r("Name: value\n" + std::string(26, 'x'));  // 38 bytes in all
        EXPECT_FALSE(PpkReadHeader(&r.reader, "Name"));
    }
    {
        Reading r("Name: value\n" + std::string(27, 'x'));  // 39 bytes
        EXPECT_TRUE(PpkReadHeader(&r.reader, "Name"));
    }
}

TEST(PpkReadValueLine, LineEnds) {
    struct Case {
        const char* what;
        std::string text;
        std::string value;
        int32_t after;
    };
    // Two CR or LF bytes in a row, in whatever combination, are one line end, so "abc\n\nX" leaves
    // the position at 3 + 2 = 5. A third one stays behind for the next read.
    const Case cases[] = {
        {"LF", "abc\nX", "abc", 4},
        {"CR LF", "abc\r\nX", "abc", 5},
        {"LF CR", "abc\n\rX", "abc", 5},
        {"CR CR", "abc\r\rX", "abc", 5},
        {"LF LF", "abc\n\nX", "abc", 5},
        {"CR alone", "abc\rX", "abc", 4},
        {"three line ends count as two", "abc\n\n\nX", "abc", 5},
        {"empty line", "\nX", "", 1},
        {"line end is the last byte", "abc\n", "abc", 4},
        {"zero byte kept", std::string("a\0c\n", 4), std::string("a\0c", 3), 4},
    };
    for (const Case& c : cases) {
        Reading r(c.text);
        int32_t length = -1;
        // The length leaves out the terminating zero of the block. A value with a zero byte inside
        // can be seen whole only through it: "a\0c" has length 3.
        char* value = PpkReadValueLine(&r.reader, &length);
        ASSERT_NE(value, nullptr) << c.what;
        EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.value) << c.what;
        EXPECT_EQ(value[length], '\0') << c.what;
        EXPECT_EQ(r.reader.position, c.after) << c.what;
        FreeMemory(value);
    }
    for (const std::string& unended : {std::string("abc"), std::string(""), std::string(100000, 'q')}) {
        Reading r(unended);
        EXPECT_EQ(PpkReadValueLine(&r.reader, nullptr), nullptr);
    }
    // No length limit.
    Reading r(std::string(100000, 'q') + "\n");
    int32_t length = 0;
    char* value = PpkReadValueLine(&r.reader, &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(length, 100000);
    FreeMemory(value);
}

TEST(PpkParseLineCount, SignedDecimalWithLimit) {
    struct Case {
        const char* text;
        bool ok;
        int32_t count;
    };
    // Reading stops at the first character that is not a digit, and text without digits counts as
    // 0. The limit itself is allowed: 1000 passes, 1001 does not. The 20-digit row is too big even
    // for 64 bits and must be refused, not wrapped into range.
    const Case cases[] = {
        {"4", true, 4},       {"  12", true, 12},   {"\t+7", true, 7},     {"007", true, 7},
        {"12abc", true, 12},  {"", true, 0},        {"abc", true, 0},      {"-0", true, 0},
        {"- 5", true, 0},     {"1000", true, 1000}, {"1001", false, 0},    {"-1", false, 0},
        {"-2147483648", false, 0}, {"2147483647", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int32_t count = -5;
        EXPECT_EQ(PpkParseLineCount(c.text, 1000, &count), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(count, c.count) << c.text;
        }
    }
}

TEST(PpkReadBase64Section, LineRules) {
    struct Case {
        const char* what;
        std::string text;
        int32_t lines;
        bool ok;
        std::string decoded;
    };
    const std::string line64(64, 'A');
    // A line holds at most 64 characters (48 bytes) in whole groups of four. Padding may close a
    // group in mid-line, so "TQ==TWFu" gives "M" and then "Man". An empty result is still a
    // non-null block, which keeps it apart from failure.
    const Case cases[] = {
        {"one group", "TWFu\n", 1, true, "Man"},
        {"padding", "TWE=\nTQ==\n", 2, true, "MaM"},
        {"padding in the middle of a line", "TQ==TWFu\n", 1, true, "MMan"},
        {"64 characters", line64 + "\n", 1, true, std::string(48, '\0')},
        {"68 characters", line64 + "AAAA\n", 1, false, ""},
        {"62 characters", std::string(62, 'A') + "\n", 1, false, ""},
        {"not a multiple of 4", "TWF\n", 1, false, ""},
        {"empty line", "\n", 1, true, ""},
        {"no lines", "", 0, true, ""},
        {"bad character", "TW-u\n", 1, false, ""},
        {"blank inside", "TW u\n", 1, false, ""},
        {"bad padding", "T=Q=\n", 1, false, ""},
        {"line missing", "TWFu\n", 2, false, ""},
        {"CR LF", "TWFu\r\nTWFu\r\n", 2, true, "ManMan"},
        {"unended last line", "TWFu", 1, false, ""},
    };
    for (const Case& c : cases) {
        // Read only after the Reading and the decoded block are gone, so whatever it still counts
        // was left behind, also in the rows that fail halfway.
        AllocationLedger ledger;
        {
            Reading r(c.text);
            int32_t length = -1;
            unsigned char* bytes = PpkReadBase64Section(&r.reader, c.lines, &length);
            EXPECT_EQ(bytes != nullptr, c.ok) << c.what;
            if (bytes) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(length)), c.decoded)
                    << c.what;
                FreeMemory(bytes);
            }
        }
        EXPECT_EQ(ledger.Outstanding(), 0) << c.what;
    }
}

// The observer takes plain functions, so the largest size has to live at namespace scope and be
// reset before a measurement.
size_t g_largestBlock = 0;
void NoteBlock(void*, size_t bytes) { g_largestBlock = bytes > g_largestBlock ? bytes : g_largestBlock; }
void IgnoreFree(void*) {}

TEST(PpkReadBase64Section, HugeLineCountAllocatesLittle) {
    // The caller bounds the count by the bytes left; the section buffer is
    // bounded by the text too, not by count * 48.
    const MemoryObserver observer = {NoteBlock, IgnoreFree};
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "AAAA\n";
    Reading r(text);
    g_largestBlock = 0;
    // The observer is set for this one call, so other allocations stay out. 1000 lines of five
    // bytes are 5000 characters, and 5000 / 4 * 3 = 3750 is the bound below.
    SetMemoryObserver(&observer);
    int32_t length = -1;
    unsigned char* bytes = PpkReadBase64Section(&r.reader, 1000, &length);
    SetMemoryObserver(nullptr);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, 3000);
    EXPECT_LT(g_largestBlock, 1000u * 48);  // three bytes per four characters of text: 3750
    EXPECT_LE(g_largestBlock, 3750u);
    FreeMemory(bytes);
}

}  // namespace
