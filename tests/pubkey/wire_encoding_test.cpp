// SSH wire encodings: the length rule, truncation at every byte, mpint
// reading and writing rules, and HashMpint's exact bytes.
#include "pubkey/wire_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pubkey/bignum.h"
#include "tests/support/hex.h"
#include "framework/base/memory.h"

namespace {

// Checks the SSH field readers and writers against fixed byte strings and randomly built numbers.
// Reader tests copy their input into a Region, take a WireCursor over it, and check the result
// together with the cursor, since a failed read has to leave the cursor where it was. Writer tests
// fill the output with 0xee so that a byte written too far shows up, and compare mpints with
// tables or with ExpectedMpint, which builds the encoding from bytes alone. The hash tests come
// last and lean on PutMpint, whose output they hash as the reference. Bignums and blobs are
// released by hand in each test.
typedef std::vector<unsigned char> ByteVector;

// A heap copy of exactly the region's bytes, so that the sanitizer build
// catches any read past the region.
class Region {
  public:
    // An empty input still gets a non-null pointer from new[], so a cursor over an empty region
    // has a real position to compare. The copy is skipped then because data() of an empty vector
    // may be null.
    explicit Region(const ByteVector& bytes) : size_(bytes.size()), data_(new unsigned char[bytes.size()]) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    // The prefix must not exceed bytes.size(), or the iterator range runs past the vector. Going
    // through a shorter vector makes the allocation itself only prefix bytes long.
    Region(const ByteVector& bytes, size_t prefix) : Region(ByteVector(bytes.begin(), bytes.begin() + prefix)) {}
    // The cursor points into this object's buffer and owns nothing, so the Region has to outlive
    // it and every pointer a reader returns from it.
    WireCursor Cursor() const { return WireCursor{data_.get(), static_cast<int32_t>(size_)}; }
    const unsigned char* Data() const { return data_.get(); }

  private:
    size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

// The value of a Bignum as big-endian bytes without leading zeros.
ByteVector Magnitude(const BignumWord* x) {
    ByteVector out;
    // x[0] holds the number of 32-bit words and byte 0 is the least significant, so counting down
    // gives big-endian order. With x[0] = 0 the loop starts at -1 and the result is empty.
    for (int32_t i = 4 * static_cast<int32_t>(x[0]) - 1; i >= 0; --i) {
        int b = BignumGetByte(x, i);
        // Zeros are dropped only until the first nonzero byte: 0x00008000 gives 80 00, and the
        // value zero gives an empty vector, which the tables write as "".
        if (out.empty() && b == 0) continue;
        out.push_back(static_cast<unsigned char>(b));
    }
    return out;
}

TEST(WireUint32, MostSignificantByteFirst) {
    unsigned char p[4];
    StoreBigEndian32(p, 0x01020304u);
    EXPECT_EQ(ByteVector(p, p + 4), FromHex("01020304"));
    EXPECT_EQ(LoadBigEndian32(p), 0x01020304u);
    // Every byte here has its top bit set, so a load that sign-extended single bytes would spoil
    // the higher ones.
    StoreBigEndian32(p, 0xfffffffeu);
    EXPECT_EQ(LoadBigEndian32(p), 0xfffffffeu);
    const unsigned char top[4] = {0x80, 0, 0, 0};
    EXPECT_EQ(LoadBigEndian32(top), 0x80000000u);
}

struct StringCase {
    const char* name;
    const char* bytes;  // the whole region, hex
    bool ok;
    int32_t length;     // when ok
};

// The lengths near 0x7fffffff are positive but overflow once the four bytes of the length field
// are added: 0x7ffffffc + 4 is 0x80000000, negative as an int32_t. They fail only if the length is
// compared with what remains after the field, here 8 bytes.
const StringCase kStringCases[] = {
    {"empty region", "", false, 0},
    {"1 byte", "00", false, 0},
    {"2 bytes", "0000", false, 0},
    {"3 bytes", "000000", false, 0},
    {"empty string", "00000000", true, 0},
    {"exactly the remaining bytes", "00000003 616263", true, 3},
    {"shorter than the region", "00000002 616263", true, 2},
    {"one more than remains", "00000004 616263", false, 0},
    {"length 0x80000000", "80000000 00000000 00000000", false, 0},
    {"length 0xffffffff", "ffffffff 00000000 00000000", false, 0},
    {"length 0x7fffffff", "7fffffff 00000000 00000000", false, 0},
    {"length 0x7ffffffc", "7ffffffc 00000000 00000000", false, 0},
    {"name with a trailing zero byte", "00000008 7373682d72736100", true, 8},
};

TEST(GetString, Cases) {
    for (const StringCase& c : kStringCases) {
        ByteVector bytes = FromHex(c.bytes);
        Region region(bytes);
        WireCursor cursor = region.Cursor();
        // No row expects -7, so finding it afterwards shows that the output was not written.
        int32_t length = -7;
        const unsigned char* p = GetString(&cursor, &length);
        if (c.ok) {
            ASSERT_NE(p, nullptr) << c.name;
            // The result points into the region itself, just past the length field; nothing is
            // copied.
            EXPECT_EQ(p, region.Data() + 4) << c.name;
            EXPECT_EQ(length, c.length) << c.name;
            EXPECT_EQ(cursor.position, region.Data() + 4 + c.length) << c.name;
            // For "00000002 616263" the region has 7 bytes, of which 4 + 2 are consumed, leaving 1
            // for the next reader.
            EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size()) - 4 - c.length) << c.name;
        } else {
            EXPECT_EQ(p, nullptr) << c.name;
            EXPECT_EQ(length, -7) << c.name << ": output changed on failure";
            EXPECT_EQ(cursor.position, region.Data()) << c.name << ": cursor moved on failure";
            EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size())) << c.name;
        }
    }
}

TEST(GetString, NegativeLengthFailsEvenInALargeRegion) {
    // The region's own size can never excuse a negative length.
    ByteVector bytes(1 << 16, 0);
    // 0xfffffffc is -4 as a signed number, so field and contents together would come to 0 bytes,
    // which fits any region. The sign has to be rejected on its own.
    for (uint32_t field : {0x80000000u, 0xffffffffu, 0xfffffffcu, 0x80000004u}) {
        StoreBigEndian32(bytes.data(), field);
        Region region(bytes);
        WireCursor cursor = region.Cursor();
        int32_t length = 0;
        EXPECT_EQ(GetString(&cursor, &length), nullptr) << std::hex << field;
        EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size()));
    }
}

TEST(GetString, NameWithTrailingZeroIsNotTheName) {
    ByteVector bytes = FromHex("00000008 7373682d72736100");
    Region region(bytes);
    WireCursor cursor = region.Cursor();
    int32_t length = 0;
    const unsigned char* p = GetString(&cursor, &length);
    ASSERT_NE(p, nullptr);
    // The first seven bytes do equal "ssh-rsa", so only the length tells the two apart. A
    // comparison that stopped at the zero byte would take this for the name.
    EXPECT_FALSE(length == 7 && std::memcmp(p, "ssh-rsa", 7) == 0);
    EXPECT_EQ(length, 8);
}

TEST(GetExpectedString, ExactMatchOnly) {
    struct Case {
        const char* bytes;
        bool match;
    } cases[] = {
        {"00000007 7373682d727361", true},
        {"00000007 7373682d727361 00000000", true},  // followed by more fields
        {"00000008 7373682d72736100", false},        // trailing zero
        {"00000006 7373682d7273", false},            // a prefix
        {"00000007 7373682d647373", false},          // same length, other name
        {"00000007 7373682d7273", false},            // truncated
        {"00000007", false},
        {"000000", false},
        {"", false},
        {"ffffffff 7373682d727361", false},          // negative length
    };
    for (const Case& c : cases) {
        ByteVector bytes = FromHex(c.bytes);
        Region region(bytes);
        WireCursor cursor = region.Cursor();
        EXPECT_EQ(GetExpectedString(&cursor, "ssh-rsa"), c.match) << c.bytes;
        if (c.match) {
            // 11 is the 4-byte length plus the 7 bytes of the name.
            EXPECT_EQ(cursor.position, region.Data() + 11) << c.bytes;
            EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size()) - 11) << c.bytes;
        } else {
            // A well-formed string with other contents also leaves the cursor at its length field,
            // so a caller can try another name at the same place.
            EXPECT_EQ(cursor.position, region.Data()) << c.bytes;
            EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size())) << c.bytes;
        }
    }
    ByteVector empty = FromHex("00000000");
    Region region(empty);
    WireCursor cursor = region.Cursor();
    EXPECT_TRUE(GetExpectedString(&cursor, ""));  // the empty string matches ""
    EXPECT_EQ(cursor.remaining, 0);
}

// A structure like a public blob: name, two mpints, one more string.
ByteVector SampleStructure() {
    // The fields take 11, 7, 13, 4 and 6 bytes, 41 in all. The truncation and corruption tests
    // hard-code offsets derived from these sizes, so a change here must be carried over to their
    // tables.
    return FromHex("00000007 7373682d727361"  // "ssh-rsa"
               "00000003 010001"          // e = 65537
               "00000009 00c3a5f1e2d4b6978a"  // n with a sign byte
               "00000000"                 // empty string
               "00000002 0080");          // 128
}

// Parses SampleStructure field by field; returns how many fields were read
// before the first failure (5 = all) and checks the cursor never passed the
// region.
int ParseSample(const Region& region, size_t regionSize) {
    WireCursor c = region.Cursor();
    int fields = 0;
    int32_t length;
    WireCursor before = c;
    if (GetString(&c, &length) == nullptr) return fields;
    ++fields;
    for (int i = 0; i < 2; ++i) {
        before = c;
        // The first mpint goes through the signed reader and the second through the unsigned one,
        // so both meet every truncation and corruption. The sign byte in n keeps its value the
        // same under either rule.
        Bignum x = i == 0 ? GetMpint(&c) : GetMpintUnsigned(&c);
        if (x == nullptr) {
            // EXPECT is used because ASSERT returns without a value, which does not compile in a
            // function returning int.
            EXPECT_EQ(c.position, before.position);
            EXPECT_EQ(c.remaining, before.remaining);
            return fields;
        }
        BignumRelease(x);
        ++fields;
    }
    // This field is the empty string, for which success is a non-null pointer with length 0. Null
    // therefore means failure and never emptiness.
    if (GetString(&c, &length) == nullptr) return fields;
    ++fields;
    Bignum last = GetMpint(&c);
    if (last == nullptr) return fields;
    BignumRelease(last);
    ++fields;
    // Reached only after all five fields were read, when the cursor must stand exactly at the
    // region's end.
    EXPECT_EQ(c.position, region.Data() + regionSize);
    EXPECT_GE(c.remaining, 0);
    return fields;
}

TEST(WireReaders, EveryTruncationFails) {
    ByteVector whole = SampleStructure();
    // Field ends: 11, 18, 31, 35, 41.
    const size_t ends[] = {11, 18, 31, 35, 41};
    ASSERT_EQ(whole.size(), 41u);
    for (size_t size = 0; size <= whole.size(); ++size) {
        Region region(whole, size);
        // Counts the fields that fit entirely. A region of 30 bytes holds the ends 11 and 18 but
        // not 31, so two fields must parse and the third must fail.
        int complete = 0;
        while (complete < 5 && ends[complete] <= size) ++complete;
        EXPECT_EQ(ParseSample(region, size), complete) << "region of " << size << " bytes";
    }
}

TEST(WireReaders, EveryLengthFieldCorruptionIsCaught) {
    // Each length field set to every value from the remaining bytes upward,
    // and to negative values: the field and everything after it fail.
    ByteVector whole = SampleStructure();
    const size_t lengthAt[] = {0, 11, 18, 31, 35};
    for (int field = 0; field < 5; ++field) {
        // What follows this length field up to the end of the structure. For field 1 it is 41 - 11
        // - 4 = 26, so 27 and 28 are tried as the smallest lengths that cannot fit.
        int32_t remainingAfterField = static_cast<int32_t>(whole.size() - lengthAt[field]) - 4;
        for (uint32_t bad : {static_cast<uint32_t>(remainingAfterField) + 1, static_cast<uint32_t>(remainingAfterField) + 2,
                             0x7fffffffu, 0x80000000u, 0xfffffffbu, 0xffffffffu}) {
            ByteVector corrupt = whole;
            StoreBigEndian32(corrupt.data() + lengthAt[field], bad);
            Region region(corrupt);
            // The fields before the corrupted one are intact and still parse, so the count of
            // fields read equals the index of the bad one.
            EXPECT_EQ(ParseSample(region, corrupt.size()), field) << "field " << field << " = " << std::hex << bad;
        }
    }
}

TEST(GetMpint, SignedAndUnsignedRules) {
    struct Case {
        const char* bytes;
        const char* signedValue;    // magnitude hex, or "fail"
        const char* unsignedValue;
    };
    // A set top bit in the first byte marks a negative number, which the signed reader refuses and
    // the unsigned reader takes as plain magnitude: 80 fails in one and is 128 in the other.
    // Surplus leading zeros are accepted by both, and zero may come as no bytes or as any number
    // of zero bytes.
    const Case cases[] = {
        {"00000001 80", "fail", "80"},
        {"00000001 ff", "fail", "ff"},
        {"00000002 8000", "fail", "8000"},
        {"00000000", "", ""},
        {"00000001 00", "", ""},
        {"00000001 7f", "7f", "7f"},
        {"00000002 0080", "80", "80"},
        {"00000003 000005", "05", "05"},
        {"00000005 0000000000", "", ""},
        {"00000009 00c3a5f1e2d4b6978a", "c3a5f1e2d4b6978a", "c3a5f1e2d4b6978a"},
    };
    for (const Case& c : cases) {
        ByteVector bytes = FromHex(c.bytes);
        for (int reader = 0; reader < 2; ++reader) {
            Region region(bytes);
            WireCursor cursor = region.Cursor();
            Bignum x = reader == 0 ? GetMpint(&cursor) : GetMpintUnsigned(&cursor);
            std::string expected = reader == 0 ? c.signedValue : c.unsignedValue;
            if (expected == "fail") {
                EXPECT_EQ(x, nullptr) << c.bytes;
                EXPECT_EQ(cursor.position, region.Data()) << c.bytes << ": cursor moved";
                EXPECT_EQ(cursor.remaining, static_cast<int32_t>(bytes.size()));
                continue;
            }
            ASSERT_NE(x, nullptr) << c.bytes << " reader " << reader;
            // Compares values, not encodings: Magnitude drops leading zeros, so 00 00 05 is
            // expected as 05.
            EXPECT_EQ(Magnitude(x), FromHex(expected)) << c.bytes << " reader " << reader;
            EXPECT_EQ(cursor.remaining, 0);
            BignumRelease(x);
        }
    }
}

TEST(PutMpint, Layout) {
    struct Case {
        const char* magnitude;
        const char* encoding;
    };
    // A zero byte goes in front whenever the top bit of the first value byte is set, so 7f takes
    // one byte and 80 takes two. Zero is written as a single zero byte with length 1, not as the
    // empty string the readers also accept.
    const Case cases[] = {
        {"", "00000001 00"},
        {"7f", "00000001 7f"},
        {"80", "00000002 0080"},
        {"0100", "00000002 0100"},
        {"ff", "00000002 00ff"},
        {"7fffffff", "00000004 7fffffff"},
        {"80000000", "00000005 0080000000"},
        {"0123456789", "00000005 0123456789"},
    };
    for (const Case& c : cases) {
        ByteVector magnitude = FromHex(c.magnitude);
        Bignum x = BignumFromBigEndian(magnitude.data(), static_cast<int32_t>(magnitude.size()));
        // The eight spare bytes keep an overrun inside the buffer, where the 0xee check below can
        // see it.
        ByteVector out(BignumSsh2Size(x) + 8, 0xee);
        int32_t written = PutMpint(out.data(), x);
        EXPECT_EQ(written, BignumSsh2Size(x)) << c.magnitude;
        EXPECT_EQ(ByteVector(out.begin(), out.begin() + written), FromHex(c.encoding)) << c.magnitude;
        EXPECT_EQ(out[written], 0xee) << c.magnitude << ": wrote past its size";
        BignumRelease(x);
    }
}

TEST(PutMpint, IgnoresZeroWordsAboveTheValue) {
    Bignum x = BignumAlloc(3);  // L = 3, value 5
    // x[1] is the least significant word. The two words above it are expected to be zero from
    // BignumAlloc, and the encoding must still take 4 + 1 bytes, not 4 + 12.
    x[1] = 5;
    unsigned char out[16];
    ASSERT_EQ(PutMpint(out, x), 5);
    EXPECT_EQ(ByteVector(out, out + 5), FromHex("00000001 05"));
    BignumRelease(x);
}

// Independent statement of the encoding: strip leading zeros, prepend a
// zero byte when the top bit is set or the number is zero.
ByteVector ExpectedMpint(const ByteVector& magnitudeWithZeros) {
    size_t first = 0;
    while (first < magnitudeWithZeros.size() && magnitudeWithZeros[first] == 0) ++first;
    ByteVector value(magnitudeWithZeros.begin() + first, magnitudeWithZeros.end());
    // An all-zero input has been stripped to nothing by now and becomes the single byte 00.
    // Otherwise 80 00 01 turns into 00 80 00 01, while 00 7f ff is just 7f ff.
    if (value.empty() || value[0] >= 0x80) value.insert(value.begin(), 0);
    ByteVector out(4 + value.size());
    StoreBigEndian32(out.data(), static_cast<uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), out.begin() + 4);
    return out;
}

TEST(PutMpint, RandomNumbersRoundTripThroughBothReaders) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 500; ++trial) {
        // Lengths run from 0 to 69 bytes, so the empty magnitude comes up too. The fixed seed
        // makes a failing trial repeatable.
        ByteVector magnitude(rng() % 70);
        for (auto& b : magnitude) b = static_cast<unsigned char>(rng());
        if (!magnitude.empty() && trial % 3 == 0) magnitude[0] = 0;     // leading zero
        // Runs after the leading-zero step, so on trials divisible by 15 the first byte ends up as
        // exactly 0x80.
        if (!magnitude.empty() && trial % 5 == 0) magnitude[0] |= 0x80;  // top bit set
        Bignum x = BignumFromBigEndian(magnitude.data(), static_cast<int32_t>(magnitude.size()));
        ByteVector expected = ExpectedMpint(magnitude);
        ByteVector out(BignumSsh2Size(x));
        ASSERT_EQ(PutMpint(out.data(), x), static_cast<int32_t>(out.size()));
        ASSERT_EQ(out, expected);
        for (int reader = 0; reader < 2; ++reader) {
            Region region(out);
            WireCursor cursor = region.Cursor();
            // Both readers must give the same number, because PutMpint never leaves the top bit of
            // the first byte set and the signed rule has nothing to refuse.
            Bignum y = reader == 0 ? GetMpint(&cursor) : GetMpintUnsigned(&cursor);
            ASSERT_NE(y, nullptr);
            EXPECT_EQ(BignumCompare(x, y), 0);
            EXPECT_EQ(cursor.remaining, 0);
            BignumRelease(y);
        }
        BignumRelease(x);
    }
}

TEST(NewMpintBlob, NameThenEachMpintInTurn) {
    // These encode to 5, 5, 8 and 6 bytes: a plain value, zero, one that needs a sign byte, and
    // one whose leading zero must be dropped.
    const ByteVector magnitudes[] = {FromHex("23"), FromHex(""), FromHex("80 00 01"), FromHex("00 7f ff")};
    Bignum numbers[4];
    for (int i = 0; i < 4; ++i) {
        numbers[i] = BignumFromBigEndian(magnitudes[i].data(), static_cast<int32_t>(magnitudes[i].size()));
    }
    const BignumWord* fields[] = {numbers[0], numbers[1], numbers[2], numbers[3]};
    // Count 0 is included: the size is then 0, and the unnamed blob has no bytes at all.
    for (int count = 0; count <= 4; ++count) {
        ByteVector expected;
        for (int i = 0; i < count; ++i) {
            ByteVector one = ExpectedMpint(magnitudes[i]);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(MpintsSize(fields, count), static_cast<int32_t>(expected.size()));
        ByteVector out(expected.size() + 1, 0xee);
        EXPECT_EQ(PutMpints(out.data(), fields, count), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(ByteVector(out.begin(), out.end() - 1), expected);
        EXPECT_EQ(out.back(), 0xee);  // nothing past the size

        int length = -1;
        // A null name leaves the name field out entirely; an empty name field would have put four
        // zero bytes in front of the mpints.
        unsigned char* blob = NewMpintBlob(nullptr, fields, count, &length);
        EXPECT_EQ(ByteVector(blob, blob + length), expected);
        // The blob belongs to the caller and is released with FreeMemory, not delete.
        FreeMemory(blob);

        ByteVector named = FromHex("00000007 7373682d647373");  // "ssh-dss"
        named.insert(named.end(), expected.begin(), expected.end());
        blob = NewMpintBlob("ssh-dss", fields, count, &length);
        EXPECT_EQ(ByteVector(blob, blob + length), named);
        FreeMemory(blob);
        // Without the length output the caller has to know the size by other means; here it comes
        // from the expected bytes.
        blob = NewMpintBlob("ssh-dss", fields, count, nullptr);  // length is optional
        EXPECT_EQ(ByteVector(blob, blob + named.size()), named);
        FreeMemory(blob);
    }
    for (Bignum x : numbers) BignumRelease(x);
}

TEST(PutString, LengthThenBytes) {
    unsigned char out[16];
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(PutString(out, "ssh-rsa", 7), 11);
    EXPECT_EQ(ByteVector(out, out + 12), FromHex("00000007 7373682d727361 ee"));
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(PutString(out, nullptr, 0), 4);
    // 0x73 is the "s" left by the previous call, which shows that only the four length bytes were
    // overwritten.
    EXPECT_EQ(ByteVector(out, out + 5), FromHex("00000000 73"));
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(PutString(out, "x", -1), -1);
    // INT32_MAX plus the 4 length bytes does not fit the int32_t result, so the call is refused
    // just like a negative length.
    EXPECT_EQ(PutString(out, "x", INT32_MAX), -1);
    // Both refusals come before any write: a stored length would have replaced this byte with ff
    // or 7f. The refill above is needed because the earlier calls left a zero here.
    EXPECT_EQ(out[0], 0xee);
}

TEST(PutString, ReadsBackThroughGetString) {
    const char* texts[] = {"", "a", "ssh-dss", "a somewhat longer comment text"};
    unsigned char buffer[128];
    int32_t at = 0;
    // Each return value is the offset of the next string: 4, 5, 11 and 34 bytes, 54 in all, well
    // inside the buffer.
    for (const char* t : texts) at += PutString(buffer + at, t, static_cast<int32_t>(std::strlen(t)));
    Region region(ByteVector(buffer, buffer + at));
    WireCursor cursor = region.Cursor();
    for (const char* t : texts) {
        int32_t length = -1;
        const unsigned char* p = GetString(&cursor, &length);
        ASSERT_NE(p, nullptr);
        // The string is built from pointer and length because the bytes on the wire have no
        // terminator; the next length field follows directly.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length)), t);
    }
    EXPECT_EQ(cursor.remaining, 0);
}

TEST(HashMpint, FeedsExactlyThePutMpintBytes) {
    // HashMpint(0x80) is the hash of the six bytes 00 00 00 02 00 80.
    const unsigned char eighty = 0x80;
    Bignum x = BignumFromBigEndian(&eighty, 1);
    ByteVector six = FromHex("00000002 0080");
    Sha1Hasher h;
    Sha1Begin(&h);
    HashMpint(&h, x);
    unsigned char ours[20], expected[20];
    Sha1Finish(&h, ours);
    // The reference digest comes from the literal bytes, not from PutMpint, so this test does not
    // depend on the writer being right.
    Sha1Once(six.data(), six.size(), expected);
    EXPECT_EQ(ByteVector(ours, ours + 20), ByteVector(expected, expected + 20));
    BignumRelease(x);
}

TEST(HashMpint, MatchesHashingTheEncodingInARunningHash) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        ByteVector magnitude(rng() % 300);  // beyond the staging buffer's 64 bytes
        for (auto& b : magnitude) b = static_cast<unsigned char>(rng());
        Bignum x = BignumFromBigEndian(magnitude.data(), static_cast<int32_t>(magnitude.size()));
        ByteVector encoding(BignumSsh2Size(x));
        PutMpint(encoding.data(), x);
        // sizeof counts the terminator too, so 33 bytes are hashed first and the mpint starts in
        // the middle of a hash block.
        const char prefix[] = "prefix bytes already in the hash";

        Sha1Hasher a, b;
        Sha1Begin(&a);
        Sha1Add(&a, prefix, sizeof prefix);
        // Plain assignment copies the whole hash state, so both hashers continue from the same
        // prefix and can differ only in how the mpint is fed.
        b = a;
        HashMpint(&a, x);
        Sha1Add(&b, encoding.data(), encoding.size());
        unsigned char da[20], db[20];
        Sha1Finish(&a, da);
        Sha1Finish(&b, db);
        ASSERT_EQ(ByteVector(da, da + 20), ByteVector(db, db + 20));

        Sha512Hasher c, d;
        Sha512Begin(&c);
        Sha512Add(&c, prefix, sizeof prefix);
        d = c;
        HashMpint(&c, x);
        Sha512Add(&d, encoding.data(), encoding.size());
        unsigned char dc[64], dd[64];
        Sha512Finish(&c, dc);
        Sha512Finish(&d, dd);
        ASSERT_EQ(ByteVector(dc, dc + 64), ByteVector(dd, dd + 64));
        BignumRelease(x);
    }
}

TEST(Ssh1Integer, BitCountSizesTheField) {
    Bignum x = nullptr;
    ByteVector zero = FromHex("0000");
    Region r0(zero);
    // The return value is the number of bytes consumed: a bit count of 0 has no value bytes after
    // it, so just the two count bytes.
    ASSERT_EQ(BignumReadSsh1(r0.Data(), 2, &x), 2);
    EXPECT_EQ(BignumBitLength(x), 0);
    BignumRelease(x);

    // The count is 9 bits, which round up to 2 value bytes, 4 bytes in all. 0x0155 is a 9-bit
    // number, so it matches its count.
    ByteVector nine = FromHex("0009 0155");
    Region r9(nine);
    x = nullptr;
    // The limit is the length argument, not the region's size: all four bytes are there, but only
    // three are offered, so the read fails and x stays null.
    EXPECT_EQ(BignumReadSsh1(r9.Data(), 3, &x), -1);  // one value byte short
    EXPECT_EQ(x, nullptr);
    ASSERT_EQ(BignumReadSsh1(r9.Data(), 4, &x), 4);
    EXPECT_EQ(Magnitude(x), FromHex("0155"));
    BignumRelease(x);
}

}  // namespace
