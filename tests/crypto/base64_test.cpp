/*
 * Checks base64 one group at a time, in both directions between four characters and one to three
 * bytes. The decoder returns the number of bytes it wrote, or 0 for a group it refuses, and the
 * encoder takes the byte count as an argument. One table of valid groups drives both directions,
 * and loops over the alphabet, the remaining byte values and short inputs cover what the table
 * leaves out. Output buffers are often filled with a marker first, so that a write past the
 * expected bytes shows up.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace {

struct QuadCase {
    std::string group;  // exactly 4 characters (may hold a zero byte)
    int count;
    const char* bytes;  // hex of the bytes written
};

// Padding sets the count. In "TWE=" the values 19, 22 and 4 give the bits 010011 010110 000100,
// which are the bytes 4d and 61 plus two spare zero bits.
const QuadCase kValid[] = {
    {"TWFu", 3, "4d616e"}, {"TWE=", 2, "4d61"}, {"TQ==", 1, "4d"},   {"////", 3, "ffffff"},
    {"AAAA", 3, "000000"}, {"++++", 3, "fbefbe"}, {"Zm9v", 3, "666f6f"}, {"YmE=", 2, "6261"},
    {"az09", 3, "6b3d3d"},
};

TEST(Base64DecodeQuad, ValidGroups) {
    for (const QuadCase& c : kValid) {
        unsigned char out[3] = {0xee, 0xee, 0xee};
        ASSERT_EQ(Base64DecodeQuad(c.group.data(), out), c.count) << c.group;
        EXPECT_EQ(ToHex(out, c.count), c.bytes) << c.group;
        for (int i = c.count; i < 3; ++i) EXPECT_EQ(out[i], 0xee) << c.group << ": byte " << i << " written";
    }
}

TEST(Base64DecodeQuad, InvalidGroupsWriteNothing) {
    // Covers padding in the wrong place or too much of it, the URL-safe characters, white space,
    // zero bytes and bytes above 0x7f. Strings holding a zero byte need an explicit length, or
    // they would end there.
    const std::string invalid[] = {
        "T=Q=", "=QQQ", "TQ=A", "Q===", "====", "TW-u", "TW u", std::string("TW\nu"), std::string("TW\ru"),
        std::string("TW\0u", 4), "TWF_", "TWF.", "TW\x80u", "TW\xffu", std::string("\0\0\0\0", 4),
    };
    for (const std::string& group : invalid) {
        unsigned char out[3] = {0xee, 0xee, 0xee};
        EXPECT_EQ(Base64DecodeQuad(group.data(), out), 0) << ToHex(BytesOf(group));
        EXPECT_EQ(ToHex(out, 3), "eeeeee") << ToHex(BytesOf(group));
    }
}

TEST(Base64DecodeQuad, EveryAlphabetCharacterInEveryPosition) {
    // Each character's 6-bit value lands in the right place of the 24 bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 64; ++value) {
        for (int position = 0; position < 4; ++position) {
            std::string group = "AAAA";
            group[position] = alphabet[value];
            unsigned char out[3];
            ASSERT_EQ(Base64DecodeQuad(group.data(), out), 3);
            uint32_t bits = (uint32_t{out[0]} << 16) | (uint32_t{out[1]} << 8) | out[2];
            // The other three characters are A, which is 0, so only the tested value remains. For
            // example "A/AA" has 63 at position 1 and gives 63 << 12, or 0x3f000.
            EXPECT_EQ(bits, static_cast<uint32_t>(value) << (18 - 6 * position)) << group;
        }
    }
}

TEST(Base64DecodeQuad, EveryOtherByteIsInvalidInEveryPosition) {
    // The padding sign is listed as well because its validity depends on position, so it does not
    // belong in this test.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (int c = 0; c < 256; ++c) {
        if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
        for (int position = 0; position < 4; ++position) {
            std::string group = "AAAA";
            group[position] = static_cast<char>(c);
            unsigned char out[3] = {0xee, 0xee, 0xee};
            EXPECT_EQ(Base64DecodeQuad(group.data(), out), 0) << c << " at " << position;
            EXPECT_EQ(out[0], 0xee);
        }
    }
}

TEST(Base64EncodeGroup, PublishedVectorsAndTheDecodeTable) {
    // RFC 4648 section 10, group by group, and every valid group above.
    const QuadCase rfc[] = {{"Zg==", 1, "66"}, {"Zm8=", 2, "666f"}, {"Zm9v", 3, "666f6f"}, {"YmFy", 3, "626172"}};
    std::vector<QuadCase> cases(std::begin(rfc), std::end(rfc));
    // Reusing the table backwards works because the spare bits of its padded groups are zero. A
    // group such as "TR==" could not be added, since the byte 4d encodes as "TQ==".
    cases.insert(cases.end(), std::begin(kValid), std::end(kValid));
    for (const QuadCase& c : cases) {
        const std::vector<unsigned char> bytes = FromHex(c.bytes);
        // The literal's terminator fills the fifth place, so the string built below ends after the
        // four characters written.
        char out[5] = "????";
        Base64EncodeGroup(bytes.data(), c.count, out);
        EXPECT_EQ(std::string(out), c.group) << c.bytes;
    }
}

TEST(Base64EncodeGroup, DecodesBackForEveryOneAndTwoByteGroup) {
    for (int value = 0; value < 65536; ++value) {
        const unsigned char in[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        for (int count = 1; count <= 2; ++count) {
            // A single byte uses only the high half of the value, so it is tested once, when the
            // low half is zero, instead of 256 times.
            if (count == 1 && (value & 0xff) != 0) continue;
            char group[4];
            Base64EncodeGroup(in, count, group);
            unsigned char back[3] = {0, 0, 0};
            ASSERT_EQ(Base64DecodeQuad(group, back), count) << value;
            ASSERT_EQ(std::memcmp(back, in, size_t(count)), 0) << value;
        }
    }
}

TEST(Base64EncodeGroup, OtherCountsWriteNothing) {
    const unsigned char in[4] = {1, 2, 3, 4};
    for (int count : {-1, 0, 4}) {
        char out[4] = {'?', '?', '?', '?'};
        Base64EncodeGroup(in, count, out);
        EXPECT_EQ(std::string(out, 4), "????") << count;
    }
}

}  // namespace
