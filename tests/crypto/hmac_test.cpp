// HMAC over MD5, SHA-1, SHA-256, SHA-384 and SHA-512: RFC 2202 and RFC 4231 vectors, the
// streaming interface and context reuse.
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "framework/base/memory.h"

namespace {

std::vector<unsigned char> Repeat(unsigned char b, size_t n) { return std::vector<unsigned char>(n, b); }

// Byte i is first + i, cut to eight bits by the cast, so a long run would wrap from 0xff to 0x00.
// Counting(0x01, 25) gives 0x01 up to 0x19, the key of case 4 in the tables below.
std::vector<unsigned char> Counting(unsigned char first, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// One known-answer vector. The length of mac decides how much of the computed MAC is compared, and
// name only labels a failure.
struct MacCase {
    const char* name;
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    std::string mac;  // hex; may be a truncated prefix, as some RFC cases give
};

const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
// At 73 bytes this is longer than one 64-byte block, so together with an 80-byte key it takes both
// the hashed-key path and a message of more than one block.
const std::string kLargeKeyLargeDataText =
    "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
// 152 bytes, so it also runs past the 128-byte blocks of SHA-384 and SHA-512, which the 73-byte
// text above would not.
const std::string kRfc4231Case7Text =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";

// RFC 2202 section 2.
std::vector<MacCase> HmacMd5Cases() {
    // The 80-byte keys of cases 6 and 7 exceed MD5's 64-byte block and so are hashed before use.
    // The shorter ones, down to the four bytes of "Jefe", are padded with zeros to a full block
    // instead.
    return {
        {"1", Repeat(0x0b, 16), BytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2", BytesOf("Jefe"), BytesOf("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {"3", Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"4", Counting(0x01, 25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"5", Repeat(0x0c, 16), BytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {"6", Repeat(0xaa, 80), BytesOf(kLargeKeyText), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"7", Repeat(0xaa, 80), BytesOf(kLargeKeyLargeDataText), "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
}

// RFC 2202 section 3.
std::vector<MacCase> HmacSha1Cases() {
    return {
        {"1", Repeat(0x0b, 20), BytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", BytesOf("Jefe"), BytesOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"4", Counting(0x01, 25), Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"5", Repeat(0x0c, 20), BytesOf("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"6", Repeat(0xaa, 80), BytesOf(kLargeKeyText), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"7", Repeat(0xaa, 80), BytesOf(kLargeKeyLargeDataText), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

// RFC 4231 section 4 (case 5 is published truncated to 128 bits).
std::vector<MacCase> HmacSha256Cases() {
    // The 131-byte keys are longer than a 64-byte block and a 128-byte block alike. That lets
    // Rfc4231Cases reuse these inputs for SHA-384 and SHA-512 and still reach the hashed-key path.
    return {
        {"1", Repeat(0x0b, 20), BytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", Counting(0x01, 25), Repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", Repeat(0x0c, 20), BytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", Repeat(0xaa, 131), BytesOf(kLargeKeyText),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", Repeat(0xaa, 131), BytesOf(kRfc4231Case7Text),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

// RFC 4231 section 4, SHA-384 and SHA-512 (the same keys and data as above).
std::vector<MacCase> Rfc4231Cases(const char* const macs[7]) {
    // Only the expected MACs are replaced, by position, so macs must follow the order of the
    // SHA-256 table. The parameter is really a pointer and its 7 is not enforced: a case added to
    // that table needs an entry in both MAC arrays too, or the loop reads past their end.
    std::vector<MacCase> cases = HmacSha256Cases();
    for (size_t i = 0; i < cases.size(); ++i) cases[i].mac = macs[i];
    return cases;
}

// Full entries have 96 hex digits for 48 bytes. The fifth has 32, the 128-bit truncation of case
// 5.
const char* const kHmacSha384Macs[7] = {
    "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
    "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
    "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
    "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
    "3abf34c3503b2a23a46efc619baef897",
    "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
    "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
};

// Full entries have 128 hex digits for 64 bytes; the fifth is again cut to 32.
const char* const kHmacSha512Macs[7] = {
    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
    "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb",
    "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd",
    "415fad6271580a531d4179bc891d87a6",
    "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
    "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58",
};

template <typename Context, size_t kLength>
std::string MacOf(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data) {
    // HmacSetup alone readies the context for its first message, so HmacStart is not needed here.
    // kLength sizes the buffer handed to HmacResult and must be the digest length of Context.
    Context c;
    HmacSetup(&c, key.data(), key.size());
    HmacAdd(&c, data.data(), data.size());
    unsigned char out[kLength];
    HmacResult(&c, out);
    WipeMemory(&c, sizeof c);
    return ToHex(out, kLength);
}

void ExpectCases(const std::vector<MacCase>& cases, std::string (*mac)(const std::vector<unsigned char>&,
                                                                         const std::vector<unsigned char>&)) {
    for (const MacCase& c : cases) {
        // The computed MAC is cut to the length of the expected one: case 5 of SHA-256 compares 32
        // of 64 digits, the other cases all 64. EXPECT_EQ lets the remaining cases run after a
        // mismatch.
        EXPECT_EQ(mac(c.key, c.data).substr(0, c.mac.size()), c.mac) << "case " << c.name;
    }
}

TEST(Hmac, Md5Rfc2202) { ExpectCases(HmacMd5Cases(), MacOf<HmacMd5Context, 16>); }
TEST(Hmac, Sha1Rfc2202) { ExpectCases(HmacSha1Cases(), MacOf<HmacSha1Context, 20>); }
TEST(Hmac, Sha256Rfc4231) { ExpectCases(HmacSha256Cases(), MacOf<HmacSha256Context, 32>); }
TEST(Hmac, Sha384Rfc4231) { ExpectCases(Rfc4231Cases(kHmacSha384Macs), MacOf<HmacSha384Context, 48>); }
TEST(Hmac, Sha512Rfc4231) { ExpectCases(Rfc4231Cases(kHmacSha512Macs), MacOf<HmacSha512Context, 64>); }

TEST(Hmac, Sha1OnceMatchesTheVectors) {
    for (const MacCase& c : HmacSha1Cases()) {
        unsigned char out[20];
        HmacSha1Once(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        // The whole MAC is compared without cutting, which works because the SHA-1 table holds no
        // truncated entry.
        EXPECT_EQ(ToHex(out, 20), c.mac) << "case " << c.name;
    }
}

TEST(Hmac, Sha1OnceOutputMayOverlapKeyAndData) {
    std::vector<unsigned char> key = Repeat(0x0b, 20);
    std::vector<unsigned char> data = BytesOf("Hi There and some more bytes");
    // Computed before the calls below, since each of them overwrites one of its own inputs.
    std::string expected = MacOf<HmacSha1Context, 20>(key, data);
    HmacSha1Once(key.data(), key.size(), data.data(), data.size(), key.data());
    EXPECT_EQ(ToHex(key.data(), 20), expected);
    // The previous call left the MAC in key, so the original key has to be put back before the
    // second overlap is tried.
    key = Repeat(0x0b, 20);
    // The output covers the first 20 of the 28 message bytes. A message under 20 bytes would leave
    // too little room for the MAC.
    HmacSha1Once(key.data(), key.size(), data.data(), data.size(), data.data());
    EXPECT_EQ(ToHex(data.data(), 20), expected);
}

TEST(Hmac, ContextServesSuccessiveMessages) {
    // After a result the inner and outer states are intact: a second
    // message under the same key needs only HmacStart.
    std::vector<MacCase> cases = HmacSha256Cases();
    // A reference into cases, which therefore has to outlive every use of key.
    const std::vector<unsigned char>& key = cases[0].key;
    HmacSha256Context c;
    HmacSetup(&c, key.data(), key.size());
    for (const char* text : {"Hi There", "another message", ""}) {
        std::vector<unsigned char> data = BytesOf(text);
        // Also called for the first message, straight after HmacSetup, so the test requires that a
        // start on a freshly set up context changes nothing.
        HmacStart(&c);
        // Fed in two pieces to use the streaming path.
        HmacAdd(&c, data.data(), data.size() / 2);
        // The second piece takes the odd byte: the 15 bytes of "another message" split into 7 and
        // 8. The empty text makes two adds of length zero.
        HmacAdd(&c, data.data() + data.size() / 2, data.size() - data.size() / 2);
        unsigned char out[32];
        HmacResult(&c, out);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(ToHex(out, 32), (MacOf<HmacSha256Context, 32>(key, data))) << text;
    }
    WipeMemory(&c, sizeof c);
}

TEST(Hmac, ResultWipesTheWorkingState) {
    HmacSha1Context c;
    HmacSetup(&c, "key", 3);
    HmacAdd(&c, "data", 4);
    unsigned char out[20];
    HmacResult(&c, out);
    // Viewing the state as unsigned char covers its whole storage, including any padding between
    // members.
    const unsigned char* working = reinterpret_cast<const unsigned char*>(&c.working);
    for (size_t i = 0; i < sizeof c.working; ++i) ASSERT_EQ(working[i], 0) << "byte " << i;
    WipeMemory(&c, sizeof c);
}

TEST(Hmac, EmptyKeyAndData) {
    // An empty key is a block of zeros: the same MAC as a 64-byte zero key.
    std::vector<unsigned char> none;
    // Keys shorter than the block are padded with zeros, so zero bytes and 64 zero bytes become
    // the same block. A key of 65 zeros would be hashed first and give another MAC.
    EXPECT_EQ((MacOf<HmacSha1Context, 20>(none, none)), (MacOf<HmacSha1Context, 20>(Repeat(0, 64), none)));
    unsigned char out[20];
    // Null pointers with zero lengths must be accepted for both the key and the data.
    HmacSha1Once(nullptr, 0, nullptr, 0, out);
    EXPECT_EQ(ToHex(out, 20), (MacOf<HmacSha1Context, 20>(none, none)));
}

}  // namespace
