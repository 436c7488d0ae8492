// DES and triple DES: NIST known answers, FIPS 81 CBC, mode properties,
// the SSH-1 inner-CBC construction and the key-file reader's helper.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "framework/base/memory.h"

namespace {

// Checks the single-DES block and CBC calls and the two-key triple-DES decryption against fixed
// answers and against each other. ScheduleFor turns key bytes into a schedule, the calls transform
// a buffer in place, and the result is compared as bytes or as lowercase hex. A schedule carries
// the CBC chaining value beside the round keys, so the order of calls matters: setting a key
// zeroes the chain, and an IV has to be loaded after the key.
struct DesCase {
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// NIST SP 800-17 variable-plaintext and variable-key known answers, plus
// the classic worked example and the FIPS 81 first block.
const DesCase kKnownAnswers[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"0101010101010101", "1000000000000000", "4bd388ff6cd81d4f"},
    {"0101010101010101", "0800000000000000", "20b9e767b2fb1456"},
    {"0101010101010101", "0400000000000000", "55579380d77138ef"},
    {"0101010101010101", "0200000000000000", "6cc5defaaf04512f"},
    {"0101010101010101", "0100000000000000", "0d9f279ba5d87260"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"2001010101010101", "0000000000000000", "7ad16ffb79c45926"},
    {"1001010101010101", "0000000000000000", "d3746294ca6a6cf3"},
    {"0801010101010101", "0000000000000000", "809f5f873c1fd761"},
    {"0401010101010101", "0000000000000000", "c02faffec989d1fc"},
    {"0201010101010101", "0000000000000000", "4615aa1d33e72f10"},
    {"0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
};

// DesSetKey is given no length, so the vector must hold at least the eight bytes of a DES key.
DesSchedule ScheduleFor(const std::vector<unsigned char>& key) {
    DesSchedule s;
    DesSetKey(&s, key.data());
    return s;
}

TEST(Des, KnownAnswers) {
    for (const DesCase& v : kKnownAnswers) {
        DesSchedule s = ScheduleFor(FromHex(v.key));
        std::vector<unsigned char> block = FromHex(v.plaintext);
        DesEncryptBlock(&s, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.ciphertext) << v.key << " " << v.plaintext;
        // The block still holds the ciphertext, so decrypting it in place must bring the plaintext
        // back. One schedule serves both directions.
        DesDecryptBlock(&s, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.plaintext) << v.key << " " << v.plaintext;
    }
}

TEST(Des, ParityBitsAreIgnored) {
    std::vector<unsigned char> key = FromHex("133457799bbcdff1");
    std::vector<unsigned char> flipped = key;
    // The lowest bit of each key byte is its parity bit, which the DES key schedule drops: 0x13
    // becomes 0x12 here, yet the round keys must not change.
    for (auto& b : flipped) b ^= 1;
    DesSchedule a = ScheduleFor(key), b = ScheduleFor(flipped);
    EXPECT_EQ(std::memcmp(a.keys, b.keys, sizeof a.keys), 0);
}

TEST(Des, Fips81CbcExample) {
    std::vector<unsigned char> key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
    std::vector<unsigned char> data = BytesOf("Now is the time for all ");
    DesSchedule s = ScheduleFor(key);
    DesSetIv(&s, iv.data());
    DesCbcEncrypt(&s, data.data(), 24);
    EXPECT_EQ(ToHex(data), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    // Decryption has to start from the same chaining value as encryption did, so the IV is loaded
    // again rather than relying on what the encryption left in the schedule.
    DesSetIv(&s, iv.data());
    DesCbcDecrypt(&s, data.data(), 24);
    EXPECT_EQ(data, BytesOf("Now is the time for all "));
}

TEST(Des, SettingAKeyClearsTheChainingValue) {
    std::vector<unsigned char> key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
    DesSchedule s = ScheduleFor(key);
    EXPECT_EQ(s.chain[0], 0u);
    DesSetIv(&s, iv.data());
    // The IV is read as two big-endian words: bytes 12 34 56 78 give 0x12345678 on any host.
    EXPECT_EQ(s.chain[0], 0x12345678u);
    EXPECT_EQ(s.chain[1], 0x90abcdefu);
    // The chain is nonzero at this point, so the zeros below can only come from DesSetKey, even
    // though the key itself is unchanged.
    DesSetKey(&s, key.data());
    EXPECT_EQ(s.chain[0], 0u);
    EXPECT_EQ(s.chain[1], 0u);
}

std::vector<unsigned char> RandomBytes(std::mt19937* rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>((*rng)());
    return v;
}

TEST(TripleDesDecrypt16, InvertsInnerCbcWithKeyOneTwoOne) {
    std::mt19937 rng(17);
    for (int32_t length : {8, 16, 64, 200}) {
        std::vector<unsigned char> key16 = RandomBytes(&rng, 16), data = RandomBytes(&rng, length);
        std::vector<unsigned char> key24 = key16;
        // Appending the first eight bytes again gives K1, K2, K1, the 24-byte form of a two-key
        // triple-DES key.
        key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
        // SSH-1 inner CBC: three whole-buffer passes, CBC-encrypt with K1,
        // CBC-decrypt with K2, CBC-encrypt with K3, zero chaining values.
        DesSchedule k1 = ScheduleFor(std::vector<unsigned char>(key24.begin(), key24.begin() + 8));
        DesSchedule k2 = ScheduleFor(std::vector<unsigned char>(key24.begin() + 8, key24.begin() + 16));
        DesSchedule k3 = ScheduleFor(std::vector<unsigned char>(key24.begin() + 16, key24.end()));
        std::vector<unsigned char> x = data;
        DesCbcEncrypt(&k1, x.data(), length);
        DesCbcDecrypt(&k2, x.data(), length);
        DesCbcEncrypt(&k3, x.data(), length);
        // The helper gets only the 16 key bytes and must undo the three passes in reverse order,
        // each from a zero chaining value.
        TripleDesDecrypt16(key16.data(), x.data(), length);
        EXPECT_EQ(x, data) << length;
    }
}

TEST(Des, PartialBlocksAndNonPositiveLengthsAreLeftAlone) {
    std::vector<unsigned char> key(24, 0x17);
    std::vector<unsigned char> data(20, 0x33);
    DesSchedule s = ScheduleFor(key);
    // Lengths are signed, and a negative one must do nothing rather than turn into a huge count.
    DesCbcEncrypt(&s, data.data(), -8);
    DesCbcDecrypt(&s, data.data(), 7);
    DesCbcEncrypt(&s, data.data(), 0);
    TripleDesDecrypt16(key.data(), data.data(), 5);
    EXPECT_EQ(data, std::vector<unsigned char>(20, 0x33));
    // 20 / 8 gives two whole blocks, so bytes 0 to 15 are processed and the last four must keep
    // their 0x33.
    TripleDesDecrypt16(key.data(), data.data(), 20);  // two blocks
    EXPECT_EQ(std::vector<unsigned char>(data.begin() + 16, data.end()), std::vector<unsigned char>(4, 0x33));
}

}  // namespace
