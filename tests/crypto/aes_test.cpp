// AES: FIPS-197 and SP 800-38A vectors, mode properties, the key-file
// reader's decryption helper.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "framework/base/memory.h"

namespace {

// Checks AES block and CBC decryption against published vectors and against its own results. Hex
// strings become byte vectors, a key sets up an AesContext, and the cipher calls work in place on
// data that is then compared with the expected bytes. The context also carries the CBC chaining
// value, so the key goes in first, then the IV, then the blocks in order. The last two tests call
// Aes256CbcDecrypt, which takes the raw key and neither context nor IV.
AesContext ContextFor(const std::string& keyHex) {
    std::vector<unsigned char> key = FromHex(keyHex);
    AesContext c;
    EXPECT_EQ(AesSetKey(&c, key.data(), static_cast<int32_t>(key.size())), 1);
    return c;
}

// All values are hex. The length of the key string selects the AES variant: 32, 48 or 64 digits
// give 16, 24 or 32 key bytes.
struct BlockCase {
    const char* name;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// SingleBlockIsTheInverseCipher picks entry 3 by index and needs a 32-byte key there, so new rows
// belong at the end.
const BlockCase kFips197[] = {
    {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197Vectors) {
    for (const BlockCase& v : kFips197) {
        AesContext c = ContextFor(v.key);
        std::vector<unsigned char> block = FromHex(v.plaintext);
        // Input and output are the same buffer, so this also covers in-place use. The decryption
        // below starts from the ciphertext produced here, not from the table.
        AesEncryptBlock(&c, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.ciphertext) << v.name;
        AesDecryptBlock(&c, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.plaintext) << v.name;
        WipeMemory(&c, sizeof c);
    }
}

// The rounds equal the key length in bytes divided by 4, plus 6: 16 gives 10, 24 gives 12, 32
// gives 14.
TEST(Aes, RoundCountFollowsKeyLength) {
    EXPECT_EQ(ContextFor("000102030405060708090a0b0c0d0e0f").rounds, 10);
    EXPECT_EQ(ContextFor("000102030405060708090a0b0c0d0e0f1011121314151617").rounds, 12);
    EXPECT_EQ(ContextFor("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").rounds, 14);
}

TEST(Aes, BadKeyLengthIsRefusedAndChangesNothing) {
    // One byte longer than the largest valid key, so the length 33 tried below still lies inside
    // the array.
    unsigned char key[33] = {0};
    AesContext c;
    // A recognisable fill makes a stray write by a refused call show up in the comparison with the
    // copy.
    std::memset(&c, 0x5a, sizeof c);
    AesContext before = c;
    for (int32_t length : {-1, 0, 8, 15, 17, 20, 31, 33}) {
        EXPECT_EQ(AesSetKey(&c, key, length), 0) << length;
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << length;
    }
}

// SP 800-38A appendix F: the shared four-block plaintext.
const char* const kSp80038aPlaintext =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

struct ModeCase {
    const char* name;
    const char* key;
    const char* iv;
    const char* ciphertext;
};

// RestoresCbcEncryptionUnderAZeroIv takes its 32-byte key from entry 1, so the order matters here
// too.
const ModeCase kCbcCases[] = {
    {"F.2.1", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.2.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Each case's ciphertext decrypts to the shared plaintext from the case's IV.
TEST(Aes, CbcDecryptionVectors) {
    for (const ModeCase& v : kCbcCases) {
        std::vector<unsigned char> iv = FromHex(v.iv);
        std::vector<unsigned char> data = FromHex(v.ciphertext);
        AesContext c = ContextFor(v.key);
        AesSetIv(&c, iv.data());
        AesCbcDecrypt(&c, data.data(), static_cast<int32_t>(data.size()));
        // The plaintext constant contains spaces. Passing it through FromHex and ToHex brings it
        // to the same form as the result.
        EXPECT_EQ(ToHex(data), ToHex(FromHex(kSp80038aPlaintext))) << v.name;
        WipeMemory(&c, sizeof c);
    }
}

TEST(Aes, SplitCallsContinueOneStream) {
    std::mt19937 rng(3);
    std::vector<unsigned char> key(32), iv(16), data(96);
    for (auto* v : {&key, &iv, &data})
        for (auto& b : *v) b = static_cast<unsigned char>(rng());
    {
        const auto mode = AesCbcDecrypt;
        AesContext whole, split;
        AesSetKey(&whole, key.data(), 32);
        AesSetIv(&whole, iv.data());
        // Copied after key and IV are set, so both contexts start from the same state.
        split = whole;
        std::vector<unsigned char> a = data, b = data;
        mode(&whole, a.data(), 96);
        // The pieces 16 + 16 + 0 + 64 add up to the 96 bytes of the single call. Each piece needs
        // the last ciphertext block of the one before, and the empty call must not disturb it.
        mode(&split, b.data(), 16);
        mode(&split, b.data() + 16, 16);
        mode(&split, b.data() + 32, 0);
        mode(&split, b.data() + 32, 64);
        EXPECT_EQ(a, b);
        // Equal output alone would not show that a further call continues the same way.
        EXPECT_EQ(std::memcmp(whole.chain, split.chain, sizeof whole.chain), 0);
    }
}

TEST(Aes, PartialBlocksAndNonPositiveLengthsAreLeftAlone) {
    std::vector<unsigned char> key(16, 7);
    {
        const auto mode = AesCbcDecrypt;
        AesContext c;
        AesSetKey(&c, key.data(), 16);
        std::vector<unsigned char> data(40, 0x33);
        mode(&c, data.data(), -16);
        mode(&c, data.data(), 0);
        mode(&c, data.data(), 15);
        EXPECT_EQ(data, std::vector<unsigned char>(40, 0x33));
        mode(&c, data.data(), 40);  // two blocks; the last 8 bytes untouched
        EXPECT_EQ(std::vector<unsigned char>(data.begin() + 32, data.end()), std::vector<unsigned char>(8, 0x33));
        // Without this check, a function that did nothing at all would pass.
        EXPECT_NE(std::vector<unsigned char>(data.begin(), data.begin() + 16), std::vector<unsigned char>(16, 0x33));
    }
}

TEST(Aes256CbcDecrypt, RestoresCbcEncryptionUnderAZeroIv) {
    std::vector<unsigned char> key = FromHex(kCbcCases[1].key);
    std::vector<unsigned char> plaintext = FromHex(kSp80038aPlaintext);
    std::vector<unsigned char> data = plaintext;
    AesContext c;
    AesSetKey(&c, key.data(), 32);
    // CBC encryption under a zero IV: block = E(block XOR previous).
    unsigned char previous[16] = {};
    for (size_t at = 0; at < 64; at += 16) {
        for (int i = 0; i < 16; ++i) data[at + i] ^= previous[i];
        AesEncryptBlock(&c, data.data() + at, data.data() + at);
        // The next round XORs with this ciphertext block. In the first round the zeros leave the
        // plaintext as it is.
        std::memcpy(previous, data.data() + at, 16);
    }
    WipeMemory(&c, sizeof c);
    // Saved now because the next call overwrites the ciphertext in place.
    std::vector<unsigned char> first32(data.begin(), data.begin() + 32);
    Aes256CbcDecrypt(key.data(), data.data(), 64);
    EXPECT_EQ(data, plaintext);
    // A fresh zero IV each call: the first block never depends on an
    // earlier call.
    Aes256CbcDecrypt(key.data(), first32.data(), 32);
    // Had the chain carried over from the 64-byte call, the first 16 bytes would differ.
    EXPECT_EQ(first32, std::vector<unsigned char>(plaintext.begin(), plaintext.begin() + 32));
}

// Uses a published ciphertext, so unlike the test above it does not depend on AesEncryptBlock.
TEST(Aes256CbcDecrypt, SingleBlockIsTheInverseCipher) {
    // With a zero IV the first CBC block is plain D(block).
    const BlockCase& v = kFips197[3];
    std::vector<unsigned char> key = FromHex(v.key);
    std::vector<unsigned char> data = FromHex(v.ciphertext);
    Aes256CbcDecrypt(key.data(), data.data(), 16);
    EXPECT_EQ(ToHex(data), v.plaintext);
}

}  // namespace
