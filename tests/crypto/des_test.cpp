// DES and triple DES: NIST known answers, FIPS 81 CBC, mode properties,
// the SSH-1 inner-CBC construction and the key-file reader's helper.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "framework/memory.h"

namespace {

// One known answer in hex. Key and blocks are 8 bytes, so 16 digits each. The test compares both
// blocks with ToHex output as text, so a new row has to use the same lower-case form.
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

// DesSetKey receives a bare pointer and no length, so the vector must hold at least the 8 bytes of
// a DES key; a longer one is accepted and its tail plays no part. The schedule comes back by value
// with a zero chaining value, ready for CBC without a call to DesSetIv.
DesSchedule ScheduleFor(const std::vector<unsigned char>& key) {
    DesSchedule s;
    DesSetKey(&s, key.data());
    return s;
}

TEST(Des, KnownAnswers) {
    for (const DesCase& v : kKnownAnswers) {
        DesSchedule s = ScheduleFor(FromHex(v.key));
        std::vector<unsigned char> block = FromHex(v.plaintext);
        // Input and output are the same buffer, so each row also checks that a block can be
        // transformed in place.
        DesEncryptBlock(&s, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.ciphertext) << v.key << " " << v.plaintext;
        // Decryption starts from the ciphertext just produced, not from the table. A row whose
        // encryption is wrong can therefore pass this half while the check above fails.
        DesDecryptBlock(&s, block.data(), block.data());
        EXPECT_EQ(ToHex(block), v.plaintext) << v.key << " " << v.plaintext;
    }
}

TEST(Des, ParityBitsAreIgnored) {
    std::vector<unsigned char> key = FromHex("133457799bbcdff1");
    std::vector<unsigned char> flipped = key;
    // DES keeps parity in the lowest bit of every key byte, and the other seven bits are key
    // material. Flipping it turns 13 34 57 79 into 12 35 56 78, which must select the same round
    // keys.
    for (auto& b : flipped) b ^= 1;
    DesSchedule a = ScheduleFor(key), b = ScheduleFor(flipped);
    // Just the round keys are compared; memcmp over the array catches a difference in any round.
    EXPECT_EQ(std::memcmp(a.keys, b.keys, sizeof a.keys), 0);
}

TEST(Des, Fips81CbcExample) {
    std::vector<unsigned char> key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
    // The text is exactly 24 characters, the trailing space included, so it fills three blocks.
    // The CBC calls add no padding.
    std::vector<unsigned char> data = BytesOf("Now is the time for all ");
    DesSchedule s = ScheduleFor(key);
    DesSetIv(&s, iv.data());
    DesCbcEncrypt(&s, data.data(), 24);
    EXPECT_EQ(ToHex(data), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    // Encryption leaves the last ciphertext block as the chaining value. Without this reset the
    // first decrypted block would be XORed with that block instead of the IV and come out wrong,
    // while the later blocks would still be right.
    DesSetIv(&s, iv.data());
    DesCbcDecrypt(&s, data.data(), 24);
    EXPECT_EQ(data, BytesOf("Now is the time for all "));
}

TEST(Des, SettingAKeyClearsTheChainingValue) {
    std::vector<unsigned char> key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
    DesSchedule s = ScheduleFor(key);
    EXPECT_EQ(s.chain[0], 0u);
    DesSetIv(&s, iv.data());
    // The chaining value is two 32-bit words read big-endian: IV bytes 12 34 56 78 become chain[0]
    // and 90 ab cd ef become chain[1].
    EXPECT_EQ(s.chain[0], 0x12345678u);
    EXPECT_EQ(s.chain[1], 0x90abcdefu);
    // The key is the same as before, so the zeros that follow can come only from DesSetKey
    // clearing the chain. Callers must set the key first and the IV second.
    DesSetKey(&s, key.data());
    EXPECT_EQ(s.chain[0], 0u);
    EXPECT_EQ(s.chain[1], 0u);
}

// Keeps the low 8 bits of each generator output. The generator advances with every byte, so with a
// fixed seed the order of the calls decides which bytes a test gets; adding a call changes all the
// data drawn after it.
std::vector<unsigned char> RandomBytes(std::mt19937* rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>((*rng)());
    return v;
}

TEST(TripleDes, EqualKeysReduceToSingleDes) {
    // E_K(D_K(E_K(x))) = E_K(x): with K1 = K2 = K3 every triple mode is
    // the single-DES one.
    std::mt19937 rng(11);
    std::vector<unsigned char> k = RandomBytes(&rng, 8), iv = RandomBytes(&rng, 8), data = RandomBytes(&rng, 64);
    std::vector<unsigned char> key24;
    // Builds K | K | K, 24 bytes, from the one 8-byte key.
    for (int i = 0; i < 3; ++i) key24.insert(key24.end(), k.begin(), k.end());
    TripleDesContext t;
    TripleDesSetKey(&t, key24.data());
    TripleDesSetIv(&t, iv.data());
    DesSchedule s = ScheduleFor(k);
    DesSetIv(&s, iv.data());
    std::vector<unsigned char> a = data, b = data;
    TripleDesCbcEncrypt(&t, a.data(), 64);
    DesCbcEncrypt(&s, b.data(), 64);
    EXPECT_EQ(a, b);
    // Both contexts now hold a chaining value from encryption, so both need the IV again before
    // they decrypt.
    TripleDesSetIv(&t, iv.data());
    DesSetIv(&s, iv.data());
    TripleDesCbcDecrypt(&t, a.data(), 64);
    DesCbcDecrypt(&s, b.data(), 64);
    EXPECT_EQ(a, data);
    EXPECT_EQ(b, data);
}

// The CBC directions and counter mode share this signature, which lets one loop run them all. The
// length is signed, so a negative value can reach the functions.
typedef void (*TripleMode)(TripleDesContext*, unsigned char*, int32_t);

TEST(TripleDes, SplitCallsContinueOneStream) {
    std::mt19937 rng(12);
    std::vector<unsigned char> key = RandomBytes(&rng, 24), iv = RandomBytes(&rng, 8), data = RandomBytes(&rng, 48);
    for (TripleMode mode : {TripleDesCbcEncrypt, TripleDesCbcDecrypt, TripleDesSdctr}) {
        TripleDesContext whole, split;
        TripleDesSetKey(&whole, key.data());
        TripleDesSetIv(&whole, iv.data());
        // The copy is taken after key and IV are set and before any data is processed, so both
        // contexts start from the same state. A copy made after the whole-buffer call would start
        // with a chain that has already moved on.
        split = whole;
        std::vector<unsigned char> a = data, b = data;
        mode(&whole, a.data(), 48);
        // The 48 bytes go in as 8 + 8 + 32. Every cut falls on a block boundary, so the only thing
        // to carry from call to call is the chaining value or counter kept in the context.
        mode(&split, b.data(), 8);
        mode(&split, b.data() + 8, 8);
        mode(&split, b.data() + 16, 32);
        EXPECT_EQ(a, b);
    }
}

TEST(TripleDes, RoundTrips) {
    std::mt19937 rng(13);
    std::vector<unsigned char> key = RandomBytes(&rng, 24), iv = RandomBytes(&rng, 8), data = RandomBytes(&rng, 80);
    TripleDesContext c;
    TripleDesSetKey(&c, key.data());
    TripleDesSetIv(&c, iv.data());
    std::vector<unsigned char> x = data;
    TripleDesCbcEncrypt(&c, x.data(), 80);
    EXPECT_NE(x, data);
    TripleDesSetIv(&c, iv.data());
    TripleDesCbcDecrypt(&c, x.data(), 80);
    EXPECT_EQ(x, data);
    // x equals the plaintext again at this point, so counter mode starts from the same data as CBC
    // did.
    TripleDesSetIv(&c, iv.data());
    TripleDesSdctr(&c, x.data(), 80);
    EXPECT_NE(x, data);
    TripleDesSetIv(&c, iv.data());
    // Counter mode has no separate decrypt function. XORing with the same keystream a second time
    // restores the data, provided the counter is first set back to the same IV.
    TripleDesSdctr(&c, x.data(), 80);
    EXPECT_EQ(x, data);
    WipeMemory(&c, sizeof c);
}

TEST(TripleDes, SdctrCounterWrapsAtTheTop) {
    std::mt19937 rng(14);
    std::vector<unsigned char> key = RandomBytes(&rng, 24);
    std::vector<unsigned char> allOnes(8, 0xff), zero(8, 0);
    TripleDesContext c;
    TripleDesSetKey(&c, key.data());
    TripleDesSetIv(&c, allOnes.data());
    // Counter mode XORs the keystream into the buffer, so zero input leaves the bare keystream in
    // the output.
    std::vector<unsigned char> data(16, 0);
    TripleDesSdctr(&c, data.data(), 16);
    // The 64-bit counter sits in the first schedule's chain, high word first. It starts at ff..ff,
    // is used, then wraps to 0; the second block uses 0 and leaves 1. Both carries, from the low
    // word to the high word and out of the top, are covered.
    EXPECT_EQ(c.schedules[0].chain[0], 0u);
    EXPECT_EQ(c.schedules[0].chain[1], 1u);
    // The keystream blocks are EDE of ff..ff and then of 00..00.
    TripleDesContext e;
    TripleDesSetKey(&e, key.data());
    std::vector<unsigned char> expected(16, 0);
    std::fill(expected.begin(), expected.begin() + 8, 0xff);
    TripleDesCbcEncrypt(&e, expected.data(), 8);  // zero IV: plain EDE
    // The first CBC call left its ciphertext in the chain. With a zero IV the second block is
    // encrypted on its own, as a counter block is.
    TripleDesSetIv(&e, zero.data());
    TripleDesCbcEncrypt(&e, expected.data() + 8, 8);
    EXPECT_EQ(data, expected);
}

TEST(Ssh1TripleDes, InnerCbcIsThreeWholeBufferPasses) {
    std::mt19937 rng(15);
    std::vector<unsigned char> key = RandomBytes(&rng, 24), data = RandomBytes(&rng, 40);
    Ssh1TripleDesContext c;
    Ssh1TripleDesSetKey(&c, key.data());
    std::vector<unsigned char> a = data;
    Ssh1TripleDesEncrypt(&c, a.data(), 40);
    std::vector<unsigned char> b = data;
    DesSchedule k1 = ScheduleFor(std::vector<unsigned char>(key.begin(), key.begin() + 8));
    DesSchedule k2 = ScheduleFor(std::vector<unsigned char>(key.begin() + 8, key.begin() + 16));
    DesSchedule k3 = ScheduleFor(std::vector<unsigned char>(key.begin() + 16, key.end()));
    // Each DES layer runs over all 40 bytes with a zero initial chain of its own before the next
    // layer starts. The middle layer decrypts, which gives the encrypt-decrypt-encrypt order.
    DesCbcEncrypt(&k1, b.data(), 40);
    DesCbcDecrypt(&k2, b.data(), 40);
    DesCbcEncrypt(&k3, b.data(), 40);
    EXPECT_EQ(a, b);
    // Differs from outer CBC beyond the first block.
    TripleDesContext outer;
    TripleDesSetKey(&outer, key.data());
    std::vector<unsigned char> o = data;
    TripleDesCbcEncrypt(&outer, o.data(), 40);
    // With all chains at zero, both constructions compute E3(D2(E1(p))) for the first block. From
    // the second block on, outer CBC feeds back just the final ciphertext, while inner CBC feeds
    // back within each layer.
    EXPECT_EQ(std::vector<unsigned char>(o.begin(), o.begin() + 8), std::vector<unsigned char>(a.begin(), a.begin() + 8));
    EXPECT_NE(o, a);
    // The context that encrypted now decrypts without a new key or IV. This works because the
    // decrypting chains are separate and still zero.
    Ssh1TripleDesDecrypt(&c, a.data(), 40);
    EXPECT_EQ(a, data);
    WipeMemory(&c, sizeof c);
}

TEST(Ssh1TripleDes, DirectionsKeepTheirOwnChains) {
    std::mt19937 rng(16);
    std::vector<unsigned char> key = RandomBytes(&rng, 24), data = RandomBytes(&rng, 32);
    Ssh1TripleDesContext sender, receiver;
    Ssh1TripleDesSetKey(&sender, key.data());
    Ssh1TripleDesSetKey(&receiver, key.data());
    // Two packets each way; decrypting continues the stream.
    std::vector<unsigned char> p1 = data, p2 = data;
    Ssh1TripleDesEncrypt(&sender, p1.data(), 32);
    Ssh1TripleDesEncrypt(&sender, p2.data(), 32);
    // Both packets hold the same plaintext. They differ because the second starts from the chains
    // the first left behind, so the receiver has to decrypt them in the order they were sent.
    EXPECT_NE(p1, p2);
    Ssh1TripleDesDecrypt(&receiver, p1.data(), 32);
    Ssh1TripleDesDecrypt(&receiver, p2.data(), 32);
    EXPECT_EQ(p1, data);
    EXPECT_EQ(p2, data);
}

TEST(TripleDesDecrypt16, InvertsInnerCbcWithKeyOneTwoOne) {
    std::mt19937 rng(17);
    for (int32_t length : {8, 16, 64, 200}) {
        std::vector<unsigned char> key16 = RandomBytes(&rng, 16), data = RandomBytes(&rng, length);
        std::vector<unsigned char> key24 = key16;
        // Appends the first 8 bytes again, giving K1 | K2 | K1, the 24-byte form of a two-key
        // triple DES key.
        key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
        Ssh1TripleDesContext c;
        Ssh1TripleDesSetKey(&c, key24.data());
        std::vector<unsigned char> x = data;
        Ssh1TripleDesEncrypt(&c, x.data(), length);
        WipeMemory(&c, sizeof c);
        // The function takes the raw key and no context, so it must start from zero chains. The
        // data matches because the encrypting context was freshly keyed.
        TripleDesDecrypt16(key16.data(), x.data(), length);
        EXPECT_EQ(x, data) << length;
    }
}

TEST(Des, PartialBlocksAndNonPositiveLengthsAreLeftAlone) {
    std::vector<unsigned char> key(24, 0x17);
    std::vector<unsigned char> data(20, 0x33);
    DesSchedule s = ScheduleFor(key);
    TripleDesContext t;
    TripleDesSetKey(&t, key.data());
    // None of these lengths covers a whole block: -8, 7, 0, -1 and 5. A length handled as unsigned
    // would turn -8 into a huge count and run past the 20-byte buffer.
    DesCbcEncrypt(&s, data.data(), -8);
    DesCbcDecrypt(&s, data.data(), 7);
    TripleDesCbcEncrypt(&t, data.data(), 0);
    TripleDesSdctr(&t, data.data(), -1);
    TripleDesDecrypt16(key.data(), data.data(), 5);
    EXPECT_EQ(data, std::vector<unsigned char>(20, 0x33));
    // 20 bytes are two whole blocks and 4 spare bytes. The first 16 are transformed and the tail
    // keeps its value.
    TripleDesDecrypt16(key.data(), data.data(), 20);  // two blocks
    EXPECT_EQ(std::vector<unsigned char>(data.begin() + 16, data.end()), std::vector<unsigned char>(4, 0x33));
}

}  // namespace
