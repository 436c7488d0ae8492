/*
 * Checks LoadSsh1Key and ReadSsh1PublicPart in two ways: against puttygen's key files with the
 * text dumps of their numbers, and against files that WriteSsh1 builds from those dumps with one
 * field changed. Loaded numbers are turned into plain big-endian bytes and compared with the dump,
 * then used in a private operation that must undo OpenSSL's public one. The error cases pin down
 * the result code, the error text and the empty record that a failed load leaves. Where memory is
 * watched, the AllocationLedger opens before the load and is asked for its balance once the key,
 * blob and comment have been released.
 */
#include "keyfiles/ssh1_key_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pubkey/bignum.h"
#include "framework/base/memory.h"
#include "pubkey/fingerprint.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ssh1_writer.h"
#include "tests/keyfiles/test_support.h"

namespace {

// Big-endian bytes without leading zeros, the form Strip gives the dump's numbers, so that the two
// compare equal. The length rounds the bit count up: 256 has 9 bits, (9 + 7) / 8 = 2 bytes, and
// the loop emits byte 1 and then byte 0, giving 01 00. A null number gives no bytes, so a field
// left unset shows up as a mismatch instead of a crash.
Bytes Magnitude(const BignumWord* x) {
    if (!x) return {};
    int32_t bytes = (BignumBitLength(x) + 7) / 8;
    Bytes out;
    for (int32_t i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(BignumGetByte(x, i)));
    return out;
}

// Works on its own copy and drops zeros at the front only: 00 01 00 becomes 01 00, and a number
// that is all zeros becomes empty.
Bytes Strip(Bytes b) {
    while (!b.empty() && b[0] == 0) b.erase(b.begin());
    return b;
}

// What a failed load must leave behind: none of these pointers set, so that the same record can go
// into another attempt and nothing is left for the caller to free. The bits field is not looked
// at.
bool RecordIsEmpty(const RsaKey& key) {
    return !key.modulus && !key.exponent && !key.privateExponent && !key.p && !key.q && !key.iqmp && !key.comment;
}

// The result is 1 for a loaded key, -1 for a wrong passphrase and 0 for a file that cannot be read
// as a key.
struct LoadOutcome {
    int result;
    std::string error;
};

LoadOutcome LoadInto(const Bytes& file, RsaKey* key, const char* passphrase) {
    ExactBuffer buffer(file);
    // A marker the reader is expected to leave alone on success; finding it afterwards proves that
    // no error was written.
    const char* error = "untouched";
    int result = LoadSsh1Key(buffer.data(), buffer.length(), key, passphrase, &error);
    // The reader gets the caller's bytes and must decrypt into memory of its own, whatever the
    // outcome.
    EXPECT_TRUE(buffer.Unchanged(file));
    if (result == 1) {
        EXPECT_STREQ(error, "untouched");
    }
    return {result, error ? error : "(none)"};
}

// The name is a stem: ".key" is the key file, ".txt" its dump, and ".fp" the fingerprint, which is
// read for the plain keys.
struct Ssh1Fixture {
    const char* name;
    bool encrypted;
};
const Ssh1Fixture kFixtures[] = {
    {"ssh1-1024", false}, {"ssh1-1024-enc", true}, {"ssh1-2048", false}, {"ssh1-2048-enc", true}};

// The encrypted fixtures run through the same steps as the plain ones, since the public part and
// the comment are stored in clear and the call takes no passphrase.
TEST(Ssh1Fixtures, PublicPartMatchesPuttygen) {
    for (const Ssh1Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        AllocationLedger ledger;
        const Bytes file = Fixture(std::string(f.name) + ".key");
        const Ssh1Fields dump = Ssh1FieldsFromDump(FixtureText(std::string(f.name) + ".txt"));
        ExactBuffer buffer(file);
        // Values a caller would never want back, so that an output the reader failed to set cannot
        // pass for a good one.
        unsigned char* blob = reinterpret_cast<unsigned char*>(1);
        int32_t length = -1;
        char* comment = nullptr;
        const char* error = "untouched";
        ASSERT_EQ(ReadSsh1PublicPart(buffer.data(), buffer.length(), &blob, &length, &comment, &error), 1);
        EXPECT_EQ(Bytes(blob, blob + length), Ssh1PublicForm(dump.modulus, dump.exponent));
        EXPECT_EQ(std::string(comment), std::string(f.name) + ".key comment");
        EXPECT_STREQ(error, "untouched");
        FreeMemory(blob);
        FreeMemory(comment);
        // The comment output is optional. With null passed, the blob is the one block the caller
        // has to free, which the ledger's balance confirms.
        ASSERT_EQ(ReadSsh1PublicPart(buffer.data(), buffer.length(), &blob, &length, nullptr, &error), 1);
        FreeMemory(blob);
        EXPECT_TRUE(buffer.Unchanged(file));
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(Ssh1Fixtures, LoadedKeysMatchPuttygenAndDecrypt) {
    const std::string passphrase = FixturePassphrase();
    for (const Ssh1Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        AllocationLedger ledger;
        const Bytes file = Fixture(std::string(f.name) + ".key");
        const Ssh1Fields dump = Ssh1FieldsFromDump(FixtureText(std::string(f.name) + ".txt"));
        RsaKey key{};
        if (f.encrypted) {
            // A wrong passphrase first leaves the record ready for the next attempt.
            LoadOutcome wrong = LoadInto(file, &key, "not the passphrase");
            EXPECT_EQ(wrong.result, -1);
            EXPECT_EQ(wrong.error, "wrong passphrase");
            EXPECT_TRUE(RecordIsEmpty(key));
        }
        // A plain file must load whatever passphrase comes with it.
        LoadOutcome outcome = LoadInto(file, &key, f.encrypted ? passphrase.c_str() : "ignored");
        ASSERT_EQ(outcome.result, 1) << outcome.error;
        EXPECT_EQ(Magnitude(key.modulus), Strip(dump.modulus));
        EXPECT_EQ(Magnitude(key.exponent), Strip(dump.exponent));
        EXPECT_EQ(Magnitude(key.privateExponent), Strip(dump.privateExponent));
        EXPECT_EQ(Magnitude(key.p), Strip(dump.p));
        EXPECT_EQ(Magnitude(key.q), Strip(dump.q));
        EXPECT_EQ(Magnitude(key.iqmp), Strip(dump.iqmp));
        // The record's bit count has to agree with the modulus itself, not merely with the number
        // written in the file.
        EXPECT_EQ(key.bits, BignumBitLength(key.modulus));
        EXPECT_EQ(std::string(key.comment), std::string(f.name) + ".key comment");
        // The private operation inverts OpenSSL's public one.
        Bytes message = Strip(dump.modulus);
        // The private operation yields a value below the modulus, so the message must start out
        // below it too. It keeps the modulus's length, but its top byte drops to 01, while that of
        // a full 1024-bit modulus is at least 80. The change to the last byte makes the low end
        // differ as well.
        message[0] = 0x01;
        message.back() ^= 0x5a;
        Bytes challenge = OracleModExp(message, dump.exponent, dump.modulus);
        Bignum input = BignumFromBigEndian(challenge.data(), static_cast<int32_t>(challenge.size()));
        Bignum output = RsaPrivateOperation(input, &key);
        EXPECT_EQ(Magnitude(output), Strip(message));
        BignumRelease(input);
        BignumRelease(output);
        if (!f.encrypted) {
            char text[200];
            Ssh1Fingerprint(&key, text, sizeof text);
            const std::string fp = FixtureText(std::string(f.name) + ".fp");
            // The fingerprint file ends its line with a newline, which the formatted text does not
            // have.
            EXPECT_EQ(std::string(text), fp.substr(0, fp.find('\n')));
        }
        ReleaseRsaKeyFields(&key);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Where the comment length sits in a file made by WriteSsh1.
size_t CommentLengthOffset(const Ssh1Fields& fields) {
    // The sum follows the layout: 32 bytes of identification line with its newline, the zero byte,
    // the cipher byte, 4 reserved bytes and the 4-byte bit count, 42 in all, then the modulus and
    // the exponent. The integers are measured by encoding them, so the offset stays right when a
    // test changes them.
    return 32 + 1 + 1 + 4 + 4 + Ssh1Integer(fields.modulus).size() + Ssh1Integer(fields.exponent).size();
}

TEST(Ssh1Writer, ReproducesPuttygenPlainFiles) {
    // The test's writer agrees with puttygen up to the random check and fill
    // bytes, so the files it makes below are trustworthy.
    const Bytes file = Fixture("ssh1-1024.key");
    Ssh1Fields fields = Ssh1FieldsFromDump(FixtureText("ssh1-1024.txt"));
    fields.comment = "ssh1-1024.key comment";
    // Past the 4-byte comment length and the comment itself lies the private section, which opens
    // with the four check bytes.
    const size_t privateStart = CommentLengthOffset(fields) + 4 + fields.comment.size();
    ASSERT_LE(privateStart + 4, file.size());
    // The check bytes are random in puttygen's file; taking them over lets the comparison run
    // straight through them.
    std::memcpy(fields.check, file.data() + privateStart, 4);
    const Bytes written = WriteSsh1(fields);
    ASSERT_EQ(written.size(), file.size());
    // The order private exponent, iqmp, q, p does not matter for this sum, but it is the order in
    // the file. What follows is fill, which may differ in value though not in length, as the size
    // check above requires.
    const size_t numbersEnd = privateStart + 4 + Ssh1Integer(fields.privateExponent).size() +
                              Ssh1Integer(fields.iqmp).size() + Ssh1Integer(fields.q).size() + Ssh1Integer(fields.p).size();
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + long(numbersEnd), file.begin()));
}

// Overwrites four bytes, most significant first, in a copy of the file; at + 4 must not exceed its
// size.
Bytes WithUint32(Bytes file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
    return file;
}

// Runs a table of files, each with one thing wrong or unusual, through the loader. A file shorter
// than the identification line fails with 0 and no error text, so "untouched" is expected there as
// well as on success.
TEST(Ssh1Errors, EveryErrorTextHasItsCause) {
    const Ssh1Fields good = Ssh1FieldsFromDump(FixtureText("ssh1-1024.txt"));
    const Bytes goodFile = WriteSsh1(good);
    // Starts from a fresh copy of the good fields for each case, so changes never add up from one
    // row to the next.
    auto with = [&](auto change) {
        Ssh1Fields s = good;
        change(s);
        return WriteSsh1(s);
    };
    const std::string id = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
    Bytes crlf = goodFile;
    // Index 31 is the newline, so the carriage return lands just before it and the first 32 bytes
    // no longer match.
    crlf.insert(crlf.begin() + 31, '\r');
    Bytes lower = goodFile;
    for (int i = 0; i < 31; ++i) lower[size_t(i)] = static_cast<unsigned char>(std::tolower(lower[size_t(i)]));
    const size_t commentAt = CommentLengthOffset(good);
    // Keeps the 42 fixed bytes and 60 more. A 1024-bit modulus takes 2 + 128 = 130 bytes, so the
    // cut falls inside it.
    const Bytes publicCut(goodFile.begin(), goodFile.begin() + 42 + 60);
    const size_t privateNumbers = Ssh1Integer(good.privateExponent).size() + Ssh1Integer(good.iqmp).size() +
                                  Ssh1Integer(good.q).size() + Ssh1Integer(good.p).size();
    // The cut must go deeper than the fill, which may be missing without harm. Full-size 1024-bit
    // numbers take 130 + 3 * 66 = 328 bytes; removing 164 takes away p, q and the end of iqmp.
    const Bytes privateCut(goodFile.begin(), goodFile.end() - long(privateNumbers / 2));
    Bytes appended = Fixture("ssh1-1024-enc.key");
    // Three extra bytes make the encrypted section's length no multiple of the cipher's 8-byte
    // block.
    appended.insert(appended.end(), {1, 2, 3});

    struct Case {
        const char* what;
        Bytes file;
        const char* passphrase;
        int result;
        const char* error;
    };
    // Several rows turn on one detail. Check bytes 1 2 1 3 fail because the second pair must
    // repeat the first, and this reads as a wrong passphrase even in a plain file. Flipping bit 1
    // of the private exponent keeps the file well formed, so the failure comes from the
    // consistency check on the numbers. A comment length equal to the whole file's size always
    // runs past the end, because the length field itself sits well inside the file.
    const Case cases[] = {
        {"loads", goodFile, "", 1, "untouched"},
        {"31 bytes", BytesOf(id.substr(0, 31)), "", 0, "untouched"},
        {"identification only", BytesOf(id), "", 0, "file format error"},
        {"identification with CR LF", crlf, "", 0, "not an SSH-1 RSA file"},
        {"identification in lower case", lower, "", 0, "not an SSH-1 RSA file"},
        {"PPK text", Fixture("rsa1024.ppk"), "", 0, "not an SSH-1 RSA file"},
        {"no zero byte", with([](Ssh1Fields& s) { s.zeroByte = 1; }), "", 0, "file format error"},
        {"cipher 1", with([](Ssh1Fields& s) { s.cipher = 1; }), "", 0, "file format error"},
        {"cipher 2", with([](Ssh1Fields& s) { s.cipher = 2; }), "", 0, "file format error"},
        {"reserved byte set", with([](Ssh1Fields& s) { s.reserved[3] = 1; }), "", 0, "file format error"},
        {"public key cut", publicCut, "", 0, "file format error"},
        {"zero modulus", with([](Ssh1Fields& s) { s.modulus = Bytes{0}; }), "", 0, "file format error"},
        {"comment length negative", WithUint32(goodFile, commentAt, 0x80000000u), "", 0, "file format error"},
        {"comment length all ones", WithUint32(goodFile, commentAt, 0xffffffffu), "", 0, "file format error"},
        {"comment longer than the rest", WithUint32(goodFile, commentAt, uint32_t(goodFile.size())), "", 0,
         "file format error"},
        {"empty comment", with([](Ssh1Fields& s) { s.comment.clear(); }), "", 1, "untouched"},
        {"no private section", Bytes(goodFile.begin(), goodFile.begin() + long(commentAt + 4 + good.comment.size())),
         "", 0, "file format error"},
        {"check bytes differ", with([](Ssh1Fields& s) { const unsigned char c[4] = {1, 2, 1, 3}; memcpy(s.check, c, 4); }),
         "", -1, "wrong passphrase"},
        {"private numbers cut", privateCut, "", 0, "file format error"},
        {"inconsistent numbers", with([](Ssh1Fields& s) { s.privateExponent.back() ^= 2; }), "", 0,
         "rsa_verify failed"},
        {"encrypted by the test", with([](Ssh1Fields& s) { s.cipher = 3; s.passphrase = "pass"; }), "pass", 1,
         "untouched"},
        {"encrypted by the test, wrong passphrase", with([](Ssh1Fields& s) { s.cipher = 3; s.passphrase = "pass"; }),
         "Pass", -1, "wrong passphrase"},
        {"section not a multiple of 8", with([](Ssh1Fields& s) { s.padToEight = false; }), "", 1, "untouched"},
        {"encrypted section not a multiple of 8", appended, "fixture-passphrase", 1, "untouched"},
        {"bits field differs", with([](Ssh1Fields& s) { s.bits = 999; }), "", 1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AllocationLedger ledger;
        RsaKey key{};
        ExactBuffer buffer(c.file);
        const char* error = "untouched";
        int result = LoadSsh1Key(buffer.data(), buffer.length(), &key, c.passphrase, &error);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(error, c.error);
        if (result != 1) {
            EXPECT_TRUE(RecordIsEmpty(key));
        }
        ReleaseRsaKeyFields(&key);
        EXPECT_EQ(ledger.Outstanding(), 0);
        // A null error output is allowed.
        RsaKey again{};
        EXPECT_EQ(LoadSsh1Key(buffer.data(), buffer.length(), &again, c.passphrase, nullptr), c.result);
        ReleaseRsaKeyFields(&again);
    }
}

TEST(Ssh1PublicPart, NeedsNoPassphraseAndCountsBitsFromTheNumber) {
    Ssh1Fields fields = Ssh1FieldsFromDump(FixtureText("ssh1-2048.txt"));
    fields.bits = 12345;
    fields.cipher = 3;
    fields.passphrase = "unknown to the reader";
    const Bytes file = WriteSsh1(fields);
    ExactBuffer buffer(file);
    unsigned char* blob = nullptr;
    int32_t length = 0;
    const char* error = "untouched";
    ASSERT_EQ(ReadSsh1PublicPart(buffer.data(), buffer.length(), &blob, &length, nullptr, &error), 1);
    EXPECT_EQ(Bytes(blob, blob + length), Ssh1PublicForm(fields.modulus, fields.exponent));
    // The blob opens with the bit count, most significant byte first: 00 00 08 00 is 8 << 8 =
    // 2048, counted from the modulus and not copied from the 12345 in the file.
    EXPECT_EQ(blob[0] << 24 | blob[1] << 16 | blob[2] << 8 | blob[3], 2048);
    FreeMemory(blob);

    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    };
    const std::string id = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
    Bytes other = file;
    // Changes one letter of the identification line and leaves the length alone, so the text is at
    // fault and not the size.
    other[5] = 'p';
    const Case cases[] = {
        {"short", Bytes(file.begin(), file.begin() + 31), "untouched"},
        {"not SSH-1", other, "not an SSH-1 RSA file"},
        {"identification only", BytesOf(id), "file format error"},
        {"comment cut", Bytes(file.begin(), file.begin() + long(CommentLengthOffset(fields) + 6)), "file format error"},
    };
    for (const Case& c : cases) {
        ExactBuffer b(c.file);
        // Set to non-null and non-zero before every call, because a failed read must itself clear
        // both outputs.
        blob = reinterpret_cast<unsigned char*>(1);
        length = 7;
        error = "untouched";
        EXPECT_EQ(ReadSsh1PublicPart(b.data(), b.length(), &blob, &length, nullptr, &error), 0) << c.what;
        EXPECT_EQ(blob, nullptr) << c.what;
        EXPECT_EQ(length, 0) << c.what;
        EXPECT_STREQ(error, c.error) << c.what;
    }
}

// The loader keeps the larger prime as p. Since iqmp is the inverse of q modulo p, it depends on
// that order: for p = 11 and q = 7 it is 8, but with the two exchanged it is 2. The stored value
// therefore cannot be reused after an exchange.
TEST(Ssh1Keys, SmallerFirstPrimeIsExchanged) {
    Ssh1Fields fields = Ssh1FieldsFromDump(FixtureText("ssh1-1024.txt"));
    const Ssh1Fields dump = fields;
    std::swap(fields.p, fields.q);  // the file now names the smaller prime p
    fields.iqmp = Bytes{1};       // wrong for the new order; it is recomputed
    RsaKey key{};
    LoadOutcome outcome = LoadInto(WriteSsh1(fields), &key, "");
    ASSERT_EQ(outcome.result, 1) << outcome.error;
    EXPECT_EQ(Magnitude(key.p), Strip(dump.p));
    EXPECT_EQ(Magnitude(key.q), Strip(dump.q));
    EXPECT_EQ(Magnitude(key.iqmp), Strip(dump.iqmp));
    ReleaseRsaKeyFields(&key);
}

TEST(Ssh1Secrets, DecryptedCopyIsWiped) {
    const Ssh1Fields dump = Ssh1FieldsFromDump(FixtureText("ssh1-1024-enc.txt"));
    // The top bytes of the plaintext private exponent as they stand in the section.
    const Bytes d = Ssh1Integer(dump.privateExponent);
    // Twenty bytes: the two-byte bit count and the top 18 bytes of the number. With the count in
    // front, the pattern matches the section's own encoding and not the number held as a Bignum.
    const std::string needle(d.begin(), d.begin() + 20);
    const std::string passphrase = FixturePassphrase();
    // The right passphrase is the attempt that brings the pattern into memory; the wrong one
    // covers the early exit.
    for (const char* attempt : {"wrong", passphrase.c_str()}) {
        AllocationLedger ledger;
        ledger.WatchFor(needle);
        RsaKey key{};
        LoadInto(Fixture("ssh1-1024-enc.key"), &key, attempt);
        ReleaseRsaKeyFields(&key);
        EXPECT_EQ(ledger.SecretsSeenInFreedBlocks(), 0);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(Ssh1Damage, TruncatedAndCorruptedFilesFailCleanly) {
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"ssh1-1024", "ssh1-1024-enc"}) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(std::string(name) + ".key");
        AllocationLedger ledger;
        // Tries every length from 0 to one byte short of the whole file.
        for (size_t n = 0; n < file.size(); ++n) {
            ExactBuffer buffer(file, n);
            RsaKey key{};
            int result = LoadSsh1Key(buffer.data(), buffer.length(), &key, passphrase.c_str(), nullptr);
            // Only the fill bytes at the end may go missing without harm.
            if (result != 1) {
                EXPECT_TRUE(RecordIsEmpty(key)) << n;
            }
            if (result == 1) {
                // At most 7 bytes may be missing from a file that still loads, the most that
                // filling up to a multiple of 8 can add. For a file of 800 bytes that means n from
                // 793 to 799.
                EXPECT_GT(n, file.size() - 8) << n;
            }
            ReleaseRsaKeyFields(&key);
            unsigned char* blob = nullptr;
            int32_t length = 0;
            const char* error = nullptr;
            ReadSsh1PublicPart(buffer.data(), buffer.length(), &blob, &length, nullptr, &error);
            FreeMemory(blob);
        }
        for (size_t i = 0; i < file.size(); ++i) {
            // Lowest and highest bit of each byte. The high bit turns lengths negative: the plain
            // file's 21-character comment has length 00000015, which becomes 80000015.
            for (unsigned char flip : {0x01, 0x80}) {
                Bytes damaged = file;
                damaged[i] ^= flip;
                ExactBuffer buffer(damaged);
                RsaKey key{};
                int result = LoadSsh1Key(buffer.data(), buffer.length(), &key, passphrase.c_str(), nullptr);
                // Success is not ruled out, since damage to the bits field, for example, does not
                // stop a load. What must hold is that a failure leaves an empty record and that
                // the input stays as it was.
                if (result != 1) {
                    EXPECT_TRUE(RecordIsEmpty(key)) << i;
                }
                ReleaseRsaKeyFields(&key);
                EXPECT_TRUE(buffer.Unchanged(damaged));
            }
        }
        // One ledger spans all the truncations and flips of a file, so a block leaked on any of
        // those paths shows up here.
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

}  // namespace
