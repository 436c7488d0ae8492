/*
 * Checks the loader and the public-blob reader for PuTTY key files against files from puttygen and
 * against OpenSSL. Fixture names carry the facts a test needs: algorithm, encryption and companion
 * files. Other shapes are made by parsing a plain fixture into PpkFields, changing fields and
 * writing them out with a fresh integrity value, or by editing the text afterwards so that the
 * value no longer fits. A load ends in a key, in the WrongPassphrase marker, or in null with or
 * without an error text. Loaded keys go through DestroyKey, after which an AllocationLedger shows
 * whether a block was left behind.
 */
#include "keyfiles/ppk_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ppk_writer.h"
#include "tests/keyfiles/test_support.h"

namespace {

// Takes each outcome of a load: null and the WrongPassphrase marker own nothing and are left
// alone. The key data goes first, because its release goes through key->algorithm, and the key
// block last, because the earlier steps still read it.
void DestroyKey(UserKey* key) {
    if (!key || key == WrongPassphrase) return;
    key->algorithm->freeKey(key->keyData);
    FreeMemory(key->comment);
    FreeMemory(key);
}

// The algorithm hands out a block that the caller owns, so the bytes are copied and the block is
// freed here; otherwise it would show up in the ledger of the calling test.
Bytes KeyPublicBlob(const UserKey* key) {
    int length = 0;
    unsigned char* blob = key->algorithm->publicBlob(key->keyData, &length);
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

// Null from sign becomes an empty vector, so callers can hand the result straight to the verifier.
Bytes KeySignature(const UserKey* key, const Bytes& data) {
    int length = 0;
    unsigned char* sig = key->algorithm->sign(key->keyData, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
    if (!sig) return {};
    Bytes out(sig, sig + length);
    FreeMemory(sig);
    return out;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }


// The helpers below read these names as data: the first three letters give the algorithm, "-enc"
// or "-argon2" means encrypted, and "-v3" ends the name of the key. A new entry needs its .ppk,
// the .pub and .fp of the key it holds and, for a plain ECDSA file, a .txt dump.
const char* const kPpkFixtures[] = {
    "rsa1024", "rsa1024-enc", "rsa2048", "rsa2048-enc", "rsa4096", "rsa4096-enc",
    "dsa1024", "dsa1024-enc", "dsa2048", "dsa2048-enc", "rsa1024-same-enc",
    "ecdsa256", "ecdsa256-enc", "ecdsa384", "ecdsa384-enc", "ecdsa521", "ecdsa521-enc",
    // Version 3: the keys of rsa2048 and dsa1024 re-saved, at small Argon2
    // parameters (the default-parameter file is tested in ppk_v3_test.cpp).
    "rsa2048-v3", "rsa2048-v3-argon2id", "rsa2048-v3-argon2i", "rsa2048-v3-argon2d",
    "dsa1024-v3", "dsa1024-v3-argon2id", "dsa1024-v3-argon2i", "dsa1024-v3-argon2d",
};

// The key algorithm of a fixture, from its file name.
std::string AlgorithmOfFixture(const std::string& name) {
    if (name.substr(0, 3) == "rsa") return "ssh-rsa";
    if (name.substr(0, 3) == "dsa") return "ssh-dss";
    // The curve size stands at offset 5: "ecdsa384-enc" gives "384" and so "ecdsa-sha2-nistp384".
    return "ecdsa-sha2-nistp" + name.substr(5, 3);
}

bool IsEncrypted(const std::string& name) {
    // "-v3" alone says nothing about encryption: "rsa2048-v3" is plain, "rsa2048-v3-argon2id" is
    // not.
    return name.find("-enc") != std::string::npos || name.find("-argon2") != std::string::npos;
}

// The puttygen file whose key a fixture holds (its .pub, .fp and comment).
std::string KeyOf(const std::string& name) {
    // This name has no "-v3" to cut at, so it is mapped by hand. "rsa1024-enc" is returned whole
    // and has companion files of its own, while "dsa1024-v3-argon2i" becomes "dsa1024".
    if (name == "rsa1024-same-enc") return "rsa1024";
    const size_t v3 = name.find("-v3");
    return v3 == std::string::npos ? name : name.substr(0, v3);
}

std::string PublicFixtureOf(const std::string& name) { return KeyOf(name) + ".pub"; }

TEST(PpkFixtures, PublicBlobMatchesPuttygenExport) {
    for (const char* name : kPpkFixtures) {
        SCOPED_TRACE(name);
        AllocationLedger ledger;
        const Bytes file = Fixture(std::string(name) + ".ppk");
        const Bytes expected = OpenSshLineBlob(FixtureText(PublicFixtureOf(name)));
        ExactBuffer buffer(file);
        const char* algorithm = nullptr;
        char* comment = nullptr;
        int32_t length = -1;
        // The marker shows that a successful read leaves the error output alone. Blob and comment
        // belong to the caller, whereas the algorithm name is not a block to free: the ledger
        // comes out at 0 without it.
        const char* error = "untouched";
        unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), &algorithm, &length, &comment, &error);
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(Bytes(blob, blob + length), expected);
        EXPECT_STREQ(error, "untouched");
        EXPECT_EQ(std::string(algorithm), AlgorithmOfFixture(name));
        // A version 3 file keeps the comment of the key it was saved from: "rsa2048-v3" expects
        // "rsa2048.ppk comment".
        const std::string wantComment = KeyOf(name) + ".ppk comment";
        EXPECT_EQ(std::string(comment), wantComment);
        FreeMemory(blob);
        FreeMemory(comment);
        // Without the optional outputs.
        blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
        ASSERT_NE(blob, nullptr);
        FreeMemory(blob);
        EXPECT_TRUE(buffer.Unchanged(file));
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(PpkFixtures, LoadedKeysSignAndMatchPuttygen) {
    const Bytes data = BytesOf("data to be signed by a key from a file");
    const std::string passphrase = FixturePassphrase();
    for (const char* name : kPpkFixtures) {
        SCOPED_TRACE(name);
        AllocationLedger ledger;
        {
            const std::string text = FixtureText(std::string(name) + ".ppk");
            // A plain file ignores the passphrase, so an arbitrary one has to load it as well.
            PpkLoadResult r = LoadPpkText(text, IsEncrypted(name) ? passphrase.c_str() : "anything at all");
            ASSERT_NE(r.key, nullptr) << ErrorText(r.error);
            ASSERT_NE(r.key, WrongPassphrase);
            EXPECT_EQ(r.error, nullptr);
            const Bytes publicBlob = OpenSshLineBlob(FixtureText(PublicFixtureOf(name)));
            EXPECT_EQ(KeyPublicBlob(r.key), publicBlob);
            EXPECT_TRUE(OracleVerifySsh2(publicBlob, data, KeySignature(r.key, data)));
            Bytes other = data;
            // One flipped bit in the data must break the verification; without this, a verifier
            // that accepts everything would pass the check above.
            other[0] ^= 1;
            EXPECT_FALSE(OracleVerifySsh2(publicBlob, other, KeySignature(r.key, data)));
            char* fingerprint = r.key->algorithm->fingerprint(r.key->keyData);
            const std::string fpFile = KeyOf(name) + ".fp";
            // Only as many characters as the key's own fingerprint has are compared, so the .fp
            // line may carry more text after it.
            EXPECT_EQ(std::string(fingerprint), FirstLine(FixtureText(fpFile)).substr(0, std::strlen(fingerprint)));
            FreeMemory(fingerprint);
            if (AlgorithmOfFixture(name).rfind("ecdsa", 0) == 0 && !IsEncrypted(name)) {
                // The private scalar is the one puttygen's dump shows.
                int length = 0;
                unsigned char* privateBlob = r.key->algorithm->privateBlob(r.key->keyData, &length);
                EXPECT_EQ(Bytes(privateBlob, privateBlob + length),
                          Mpint(DumpValue(FixtureText(std::string(name) + ".txt"), "private_exponent")));
                FreeMemory(privateBlob);
            }
            DestroyKey(r.key);
        }
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(PpkFixtures, EncryptedFilesNeedTheirPassphrase) {
    for (const char* name : kPpkFixtures) {
        if (!IsEncrypted(name)) continue;
        SCOPED_TRACE(name);
        const std::string text = FixtureText(std::string(name) + ".ppk");
        // Near misses: nothing at all, one letter in the other case, and a blank too many. The
        // marker comes back together with an error text, so a set error does not imply a null key.
        for (const char* wrong : {"", "fixture-passphrasE", "fixture-passphrase "}) {
            PpkLoadResult r = LoadPpkText(text, wrong);
            EXPECT_EQ(r.key, WrongPassphrase);
            EXPECT_EQ(ErrorText(r.error), "wrong passphrase");
        }
        // No passphrase differs from an empty one: null gives a null key and a format error
        // instead of the marker.
        PpkLoadResult none = LoadPpkText(text, nullptr);
        EXPECT_EQ(none.key, nullptr);
        EXPECT_EQ(ErrorText(none.error), "file format error");
    }
}

TEST(PpkFixtures, OtherFormatsAreRefused) {
    struct Case {
        const char* file;
        const char* error;
    };
    const Case cases[] = {
        {"rsa2048-openssh.pem", "(none)"},      // "-----BEGIN RSA..." has no header before its line end
        {"rsa2048-openssh-new.key", "(none)"},
        {"rsa2048-sshcom.key", "(none)"},
        {"ssh1-1024.key", "(none)"},
    };
    // The two entry points differ here: the loader returns null without setting an error, while
    // the public reader names a reason for the same bytes.
    for (const Case& c : cases) {
        PpkLoadResult r = LoadPpkText(FixtureText(c.file), "");
        EXPECT_EQ(r.key, nullptr) << c.file;
        EXPECT_EQ(ErrorText(r.error), c.error) << c.file;
        ExactBuffer buffer(Fixture(c.file));
        int32_t length = 0;
        const char* error = nullptr;
        EXPECT_EQ(ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error), nullptr);
        EXPECT_EQ(ErrorText(error), "not a PuTTY SSH-2 private key") << c.file;
    }
}

// The plain fixtures' fields, for rewriting them in other shapes.
PpkFields RsaFields() { return ParsePlainPpk(FixtureText("rsa1024.ppk")); }
PpkFields DsaFields() { return ParsePlainPpk(FixtureText("dsa1024.ppk")); }

TEST(PpkWriter, ReproducesPuttygenFiles) {
    // The test's writer agrees with puttygen byte for byte on a plain file,
    // so the files it makes below are trustworthy.
    for (const char* name : {"rsa1024.ppk", "rsa2048.ppk", "dsa1024.ppk"}) {
        const std::string text = FixtureText(name);
        // The whole text is compared, so this holds only if the writer computes the same MAC and
        // breaks its lines in the same places as puttygen.
        EXPECT_EQ(WritePpk(ParsePlainPpk(text)), text) << name;
    }
}

TEST(PpkVersion1, BothIntegrityFormsLoadAndWarnOncePerCall) {
    const std::string passphrase = FixturePassphrase();
    // Two keys, two integrity forms, and plain or encrypted make eight files. The passphrase is
    // handed to the plain ones too, which ignore it.
    for (PpkFields fields : {RsaFields(), DsaFields()}) {
        for (bool hashMode : {false, true}) {
            for (bool encrypted : {false, true}) {
                SCOPED_TRACE(fields.algorithm + (hashMode ? " hash" : " mac") + (encrypted ? " encrypted" : " plain"));
                PpkFields v1 = fields;
                v1.version = 1;
                v1.hashMode = hashMode;
                v1.encrypted = encrypted;
                v1.passphrase = passphrase;
                const std::string text = WritePpk(v1);
                MessageBoxRecorder boxes;
                AllocationLedger ledger;
                PpkLoadResult r = LoadPpkText(text, passphrase.c_str());
                ASSERT_NE(r.key, nullptr) << ErrorText(r.error);
                ASSERT_NE(r.key, WrongPassphrase);
                EXPECT_EQ(KeyPublicBlob(r.key), fields.publicBlob);
                EXPECT_EQ(std::string(r.key->comment), fields.comment);
                DestroyKey(r.key);
                EXPECT_EQ(ledger.Outstanding(), 0);
                ASSERT_EQ(boxes.boxes().size(), 1u);
                const ShownBox& box = boxes.boxes()[0];
                EXPECT_EQ(box.owner, nullptr);
                EXPECT_EQ(box.caption, "PuTTY Key File Warning");
                EXPECT_EQ(box.type, 0u);  // MB_OK
                EXPECT_EQ(box.text,
                          "You are loading an SSH-2 private key which has an\n"
                          "old version of the file format. This means your key\n"
                          "file is not fully tamperproof. Future versions of\n"
                          "PuTTY may stop supporting this private key format,\n"
                          "so we recommend you convert your key to the new\n"
                          "format.\n"
                          "\n"
                          "You can perform this conversion by loading the key\n"
                          "into PuTTYgen and then saving it again.");
                // Wrong passphrase first, right one second: two boxes.
                boxes.Clear();
                // The warning belongs to the call, not to a successful load: one that ends in
                // WrongPassphrase shows its box as well, and loading the same text again shows
                // another.
                PpkLoadResult wrong = LoadPpkText(text, "wrong");
                PpkLoadResult right = LoadPpkText(text, passphrase.c_str());
                if (encrypted) {
                    EXPECT_EQ(wrong.key, WrongPassphrase);
                } else {
                    DestroyKey(wrong.key);  // a plain file loads whatever the passphrase
                }
                EXPECT_NE(right.key, nullptr);
                DestroyKey(right.key);
                EXPECT_EQ(boxes.boxes().size(), 2u);
                // The public reader never warns.
                boxes.Clear();
                ExactBuffer buffer(BytesOf(text));
                int32_t length = 0;
                const char* error = nullptr;
                unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
                ASSERT_NE(blob, nullptr);
                FreeMemory(blob);
                EXPECT_TRUE(boxes.boxes().empty());
            }
        }
    }
}

TEST(PpkVersion1, WarningComesBeforeAnythingElseIsRead) {
    MessageBoxRecorder boxes;
    // The first line is 35 bytes, under the 39 that the data needs before a header is read, so the
    // second line is there to get past that minimum. The algorithm is then refused, but the box
    // has already been shown.
    PpkLoadResult r = LoadPpkText("PuTTY-User-Key-File-1: ssh-ed25519\nand nothing of any use after it\n", "");
    EXPECT_EQ(r.key, nullptr);
    EXPECT_EQ(ErrorText(r.error), "file format error");
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST(PpkVersion1, IntegrityCoversOnlyThePrivateBlob) {
    for (bool hashMode : {false, true}) {
        PpkFields fields = RsaFields();
        fields.version = 1;
        fields.hashMode = hashMode;
        std::string text = WritePpk(fields);
        // In a version 2 file the same kind of edit ends in "MAC failed", as the row "changed
        // comment" in the error table shows. Here the key loads and reports the edited text.
        const std::string from = "Comment: " + fields.comment;
        text.replace(text.find(from), from.size(), "Comment: another comment");
        MessageBoxRecorder boxes;
        PpkLoadResult r = LoadPpkText(text, "");
        ASSERT_NE(r.key, nullptr) << ErrorText(r.error);
        EXPECT_STREQ(r.key->comment, "another comment");
        DestroyKey(r.key);
    }
}

TEST(PpkLineEnds, EveryLineEndLoadsTheSameKey) {
    const PpkFields base = DsaFields();
    // CR CR and LF LF count as one line end, not as a line end and an empty line. Read the second
    // way, the empty line would stand where the next header is wanted and the load would fail.
    for (const char* lineEnd : {"\n", "\r\n", "\r", "\n\r", "\r\r", "\n\n"}) {
        for (bool encrypted : {false, true}) {
            PpkFields fields = base;
            fields.lineEnd = lineEnd;
            fields.encrypted = encrypted;
            fields.passphrase = "pass";
            PpkLoadResult r = LoadPpkText(WritePpk(fields), "pass");
            ASSERT_NE(r.key, nullptr) << ErrorText(r.error);
            ASSERT_NE(r.key, WrongPassphrase);
            EXPECT_EQ(KeyPublicBlob(r.key), base.publicBlob);
            EXPECT_EQ(std::string(r.key->comment), base.comment);
            DestroyKey(r.key);
        }
    }
}

TEST(PpkLineEnds, PuttygenFilesWithOtherLineEnds) {
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"rsa2048-enc", "dsa1024"}) {
        const std::string lf = FixtureText(std::string(name) + ".ppk");
        const Bytes publicBlob = OpenSshLineBlob(FixtureText(std::string(name) + ".pub"));
        for (const std::string lineEnd : {"\r\n", "\r", "\n\r"}) {
            std::string text;
            // Each LF of the fixture is swapped for the other line end, while the integrity value
            // stays as puttygen wrote it. A successful load therefore proves that line ends play
            // no part in that value.
            for (char c : lf) text += c == '\n' ? lineEnd : std::string(1, c);
            PpkLoadResult r = LoadPpkText(text, passphrase.c_str());
            ASSERT_NE(r.key, nullptr) << name << ErrorText(r.error);
            ASSERT_NE(r.key, WrongPassphrase) << name;
            EXPECT_EQ(KeyPublicBlob(r.key), publicBlob) << name;
            DestroyKey(r.key);
        }
    }
}

TEST(PpkLineEnds, ShortLinesAndMissingFinalLineEnd) {
    PpkFields fields = RsaFields();
    fields.lineWidth = 4;  // many short lines are as good as a few long ones
    PpkLoadResult r = LoadPpkText(WritePpk(fields), "");
    ASSERT_NE(r.key, nullptr) << ErrorText(r.error);
    DestroyKey(r.key);
    fields.lineWidth = 64;
    for (const char* lineEnd : {"\n", "\r\n"}) {
        fields.lineEnd = lineEnd;
        std::string text = WritePpk(fields);
        // Takes off the whole line end, both bytes for CR LF. With the CR left in place the last
        // line would still count as ended, the case that TruncateEverywhere allows for.
        text.resize(text.size() - std::strlen(lineEnd));
        PpkLoadResult cut = LoadPpkText(text, "");
        EXPECT_EQ(cut.key, nullptr);
        EXPECT_EQ(ErrorText(cut.error), "file format error");
    }
    // Anything after the last line is ignored.
    fields.lineEnd = "\n";
    PpkLoadResult tail = LoadPpkText(WritePpk(fields) + "trailing junk\x01\x02", "");
    EXPECT_NE(tail.key, nullptr);
    DestroyKey(tail.key);
}

// Replaces the first occurrence of from in text.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
    // A missing from is reported as a test failure; otherwise a row could go on with the unedited
    // file after a fixture changed. Only the first match is replaced, so from must be long enough
    // not to match earlier in the file than the place meant.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A version 2 file whose private section is replaced by other bytes while
// the MAC is computed over them, so only the key check can refuse it.
std::string WithPrivateBlob(PpkFields fields, const Bytes& privateBlob) {
    fields.privateBlob = privateBlob;
    return WritePpk(fields);
}

// What a load must return: a null key, the WrongPassphrase marker, or a real key that has to be
// destroyed.
enum Outcome { kNull, kWrong, kKey };

// A null passphrase stands for a caller that has none, which is not the same as "". The error
// "(none)" means that the error was left null, which goes with a loaded key but also with data
// that has no readable first header.
struct ErrorCase {
    const char* what;
    std::string text;
    const char* passphrase;
    Outcome outcome;
    const char* error;
};

TEST(PpkErrors, EveryErrorTextHasItsCause) {
    const PpkFields rsa = RsaFields();
    const PpkFields dsa = DsaFields();
    const std::string plain = WritePpk(rsa);
    PpkFields encFields = rsa;
    encFields.encrypted = true;
    encFields.passphrase = "pw";
    const std::string encrypted = WritePpk(encFields);
    PpkFields v2hash = rsa;
    v2hash.hashMode = true;
    PpkFields noPublic = rsa;
    noPublic.publicBlob.clear();
    Bytes badD = rsa.privateBlob;
    // The blob starts with the 4-byte length of d, so offset 10 is the seventh byte of the number
    // itself.
    badD[10] ^= 0x40;  // inside d
    Bytes badX = dsa.privateBlob;
    badX[badX.size() - 1] ^= 1;  // the last byte of x
    PpkFields upper = rsa;
    upper.uppercaseMac = true;
    const std::string mac = plain.substr(plain.find("Private-MAC: ") + 13, 40);
    // An encrypted private section whose length is not a multiple of 16.
    std::string shortPrivate = encrypted;
    {
        size_t start = shortPrivate.find("Private-Lines: ");
        size_t end = shortPrivate.find("Private-MAC: ");
        // 24 bytes are 32 Base64 characters, a good line in itself, but only one and a half cipher
        // blocks of 16. The refusal thus comes from the length and not from the decoding.
        shortPrivate.replace(start, end - start, "Private-Lines: 1\n" + OracleBase64Encode(Bytes(24, 7)) + "\n");
    }
    const std::string line68(68, 'A');
    const std::string line62(62, 'A');

    // Rows that add a Base64 line also raise the count from 8 to 9, so only the line's width is
    // wrong. With Public-Lines at 3, the fourth Base64 line is met where Private-Lines should be.
    // A failed integrity check reads "MAC failed" for a plain file and "wrong passphrase" for an
    // encrypted one. In the row with the cut comment, + 12 is the 9 characters of "Comment: " plus
    // the 3 of "cut"; the zero byte and "x" go in after the MAC was computed, and the file still
    // loads.
    const ErrorCase cases[] = {
        {"loads", plain, "", kKey, "(none)"},
        {"too short for any header", "PuTTY-User-Key-File-2: x\n", "", kNull, "(none)"},
        {"first line without colon", Edit(plain, "PuTTY-User-Key-File-2:", "PuTTY-User-Key-File-2"), "", kNull,
         "(none)"},
        // Version 3 is read: this body has a version 2 MAC of 40 digits.
        {"version 3 header on a version 2 body", Edit(plain, "File-2", "File-3"), "", kNull, "MAC failed"},
        {"version 4", Edit(plain, "File-2", "File-4"), "", kNull, "not a PuTTY SSH-2 private key"},
        {"version 9", Edit(plain, "File-2", "File-9"), "", kNull, "not a PuTTY SSH-2 private key"},
        {"version 0", Edit(plain, "File-2", "File-0"), "", kNull, "not a PuTTY SSH-2 private key"},
        {"version 22", Edit(plain, "File-2", "File-22"), "", kNull, "not a PuTTY SSH-2 private key"},
        {"other first header", Edit(plain, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File"), "", kNull,
         "not a PuTTY SSH-2 private key"},
        {"unknown algorithm", Edit(plain, ": ssh-rsa", ": ssh-ed448"), "", kNull, "file format error"},
        {"algorithm with a blank after it", Edit(plain, ": ssh-rsa", ": ssh-rsa "), "", kNull, "file format error"},
        {"algorithm in upper case", Edit(plain, ": ssh-rsa", ": SSH-RSA"), "", kNull, "file format error"},
        {"misspelt Encryption", Edit(plain, "Encryption", "Encryptoin"), "", kNull, "file format error"},
        {"other cipher", Edit(plain, "Encryption: none", "Encryption: aes128-cbc"), "", kNull, "file format error"},
        {"cipher in upper case", Edit(plain, "Encryption: none", "Encryption: NONE"), "", kNull, "file format error"},
        {"misspelt Comment", Edit(plain, "Comment:", "Coment:"), "", kNull, "file format error"},
        {"misspelt Public-Lines", Edit(plain, "Public-Lines", "Public-lines"), "", kNull, "file format error"},
        {"negative line count", Edit(plain, "Public-Lines: 4", "Public-Lines: -4"), "", kNull, "file format error"},
        {"huge line count", Edit(plain, "Public-Lines: 4", "Public-Lines: 2147483647"), "", kNull,
         "file format error"},
        {"overflowing line count", Edit(plain, "Public-Lines: 4", "Public-Lines: 99999999999999999999"), "", kNull,
         "file format error"},
        {"too few lines counted", Edit(plain, "Public-Lines: 4", "Public-Lines: 3"), "", kNull, "file format error"},
        {"Base64 line of 68", Edit(plain, "Private-Lines: 8\n", "Private-Lines: 9\n" + line68 + "\n"), "", kNull,
         "file format error"},
        {"Base64 line of 62", Edit(plain, "Private-Lines: 8\n", "Private-Lines: 9\n" + line62 + "\n"), "", kNull,
         "file format error"},
        {"bad Base64 character", Edit(plain, "Public-Lines: 4\nAAAA", "Public-Lines: 4\nAA*A"), "", kNull,
         "file format error"},
        {"missing Private-Lines", Edit(plain, "Private-Lines", "Private-Line"), "", kNull, "file format error"},
        {"Private-Hash in version 2", WritePpk(v2hash), "", kNull, "file format error"},
        {"misspelt Private-MAC", Edit(plain, "Private-MAC", "Private-Mac"), "", kNull, "file format error"},
        {"no integrity line", plain.substr(0, plain.find("Private-MAC")), "", kNull, "file format error"},
        {"integrity line without line end", plain.substr(0, plain.size() - 1), "", kNull, "file format error"},
        {"encrypted without passphrase", encrypted, nullptr, kNull, "file format error"},
        {"encrypted section not a multiple of 16", shortPrivate, "pw", kNull, "file format error"},
        {"encrypted, right passphrase", encrypted, "pw", kKey, "(none)"},
        {"encrypted, empty passphrase", encrypted, "", kWrong, "wrong passphrase"},
        {"encrypted, wrong passphrase", encrypted, "pW", kWrong, "wrong passphrase"},
        {"changed comment", Edit(plain, "Comment: rsa1024", "Comment: rsa1025"), "", kNull, "MAC failed"},
        {"changed MAC digit", Edit(plain, mac, std::string(1, mac[0] == '0' ? '1' : '0') + mac.substr(1)), "",
         kNull, "MAC failed"},
        {"upper-case MAC", WritePpk(upper), "", kNull, "MAC failed"},
        {"MAC with a trailing blank", Edit(plain, mac, mac + " "), "", kNull, "MAC failed"},
        {"MAC cut short", Edit(plain, mac, mac.substr(0, 39)), "", kNull, "MAC failed"},
        {"MAC text ends at a zero byte", Edit(plain, mac, mac + std::string(1, '\0') + "junk"), "", kKey, "(none)"},
        {"comment text ends at a zero byte", WritePpk([&] { PpkFields s = rsa; s.comment = "cut"; return s; }())
                                                 .replace(plain.find("Comment: ") + 12, 0, std::string(1, '\0') + "x"),
         "", kKey, "(none)"},
        {"no public lines", WritePpk(noPublic), "", kNull, "createkey failed"},
        {"inconsistent RSA numbers", WithPrivateBlob(rsa, badD), "", kNull, "createkey failed"},
        {"DSA x not matching y", WithPrivateBlob(dsa, badX), "", kNull, "createkey failed"},
        {"empty private section", WithPrivateBlob(rsa, Bytes()), "", kNull, "createkey failed"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        AllocationLedger ledger;
        PpkLoadResult r = LoadPpkText(c.text, c.passphrase);
        EXPECT_EQ(ErrorText(r.error), c.error);
        switch (c.outcome) {
            case kNull: EXPECT_EQ(r.key, nullptr); break;
            case kWrong: EXPECT_EQ(r.key, WrongPassphrase); break;
            case kKey:
                EXPECT_NE(r.key, nullptr);
                EXPECT_NE(r.key, WrongPassphrase);
                break;
        }
        // Works for every outcome, since null and the marker pass through. The ledger then covers
        // the failing rows too, where the loader itself has to free what it had built.
        DestroyKey(r.key);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// The stored integrity value counts in every digit: a change at any one
// position, first to last, fails the check (version 1's Private-Hash and
// Private-MAC, version 2 and version 3 files, plain and encrypted).
TEST(PpkErrors, EveryDigitOfTheIntegrityValueCounts) {
    const std::string passphrase = FixturePassphrase();
    PpkFields v1hash = RsaFields();
    v1hash.version = 1;
    v1hash.hashMode = true;
    PpkFields v1mac = RsaFields();
    v1mac.version = 1;
    struct Case {
        const char* what;
        std::string text;
        const char* passphrase;
        const char* header;
        size_t digits;
        const char* error;
    };
    // The number of digits follows the version: 40 for versions 1 and 2, 64 for version 3. The
    // encrypted file reports a changed digit as a wrong passphrase, as the check sees a mismatch
    // in both cases.
    const Case cases[] = {
        {"version 1, Private-Hash", WritePpk(v1hash), "", "Private-Hash: ", 40, "MAC failed"},
        {"version 1, Private-MAC", WritePpk(v1mac), "", "Private-MAC: ", 40, "MAC failed"},
        {"version 2", FixtureText("rsa1024.ppk"), "", "Private-MAC: ", 40, "MAC failed"},
        {"version 2, encrypted", FixtureText("dsa1024-enc.ppk"), passphrase.c_str(), "Private-MAC: ", 40,
         "wrong passphrase"},
        {"version 3", FixtureText("dsa1024-v3.ppk"), "", "Private-MAC: ", 64, "MAC failed"},
    };
    MessageBoxRecorder boxes;  // version 1's warning
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The offset of the first digit. The assertion makes sure that exactly c.digits characters
        // lie between it and the line end, so the loop below changes nothing but the stored value.
        const size_t start = c.text.find(c.header) + std::strlen(c.header);
        ASSERT_EQ(c.text.find_first_of("\r\n", start) - start, c.digits);
        {
            // The untouched file has to load first, or the failures below would prove nothing
            // about the changed digit.
            PpkLoadResult r = LoadPpkText(c.text, c.passphrase);
            ASSERT_EQ(ErrorText(r.error), "(none)");
            DestroyKey(r.key);
        }
        for (size_t at = 0; at < c.digits; ++at) {
            std::string changed = c.text;
            // Each digit becomes a different but still valid one: "a" turns into "0", and "0" into
            // "1".
            changed[start + at] = changed[start + at] == '0' ? '1' : '0';
            AllocationLedger ledger;
            PpkLoadResult r = LoadPpkText(changed, c.passphrase);
            EXPECT_EQ(ErrorText(r.error), c.error) << "digit " << at;
            EXPECT_TRUE(r.key == nullptr || r.key == WrongPassphrase) << "digit " << at;
            DestroyKey(r.key);
            EXPECT_EQ(ledger.Outstanding(), 0);
        }
    }
}

TEST(PpkPublicReader, IgnoresEncryptionAndThePrivateSection) {
    const PpkFields rsa = RsaFields();
    const std::string plain = WritePpk(rsa);
    // Cuts the file after the last public Base64 line, so the rows built on it hold no private
    // section and no MAC.
    const std::string publicOnly = plain.substr(0, plain.find("Private-Lines"));
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        const char* error;
    };
    // The error column is read only for rows that fail; the others expect the marker text to be
    // left alone. "public section cut" loses 10 bytes, the last line end among them, so the
    // counted lines cannot all be read.
    const Case cases[] = {
        {"odd cipher, nothing after the public section", Edit(publicOnly, "Encryption: none", "Encryption: rot13"),
         true, ""},
        {"version 1, garbage after", Edit(plain, "File-2", "File-1") + "garbage", true, ""},
        {"version 3, nothing after the public section", Edit(publicOnly, "File-2", "File-3"), true, ""},
        {"version 4", Edit(plain, "File-2", "File-4"), false, "not a PuTTY SSH-2 private key"},
        {"version 9", Edit(plain, "File-2", "File-9"), false, "not a PuTTY SSH-2 private key"},
        {"too short", "PuTTY-User-Key-File-2: ssh-rsa\n", false, "not a PuTTY SSH-2 private key"},
        {"no colon", Edit(plain, "File-2:", "File-2"), false, "not a PuTTY SSH-2 private key"},
        {"unknown algorithm", Edit(plain, "ssh-rsa", "ssh-foo"), false, "file format error"},
        {"public section cut", publicOnly.substr(0, publicOnly.size() - 10), false, "file format error"},
        {"missing Comment", Edit(plain, "Comment", "Kommentar"), false, "file format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExactBuffer buffer(BytesOf(c.text));
        int32_t length = -1;
        const char* error = "untouched";
        unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
        EXPECT_EQ(blob != nullptr, c.ok);
        if (blob) {
            EXPECT_EQ(Bytes(blob, blob + length), rsa.publicBlob);
            EXPECT_STREQ(error, "untouched");
        } else {
            EXPECT_EQ(ErrorText(error), c.error);
        }
        FreeMemory(blob);
    }
    // Public-Lines of 0: an empty blob, while the loader fails the key check.
    PpkFields empty = rsa;
    // Success has to be judged by the pointer and not by the length: zero lines give a non-null
    // block of length 0.
    empty.publicBlob.clear();
    ExactBuffer buffer(BytesOf(WritePpk(empty)));
    int32_t length = -1;
    const char* error = nullptr;
    unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(length, 0);
    FreeMemory(blob);
}

TEST(PpkPassphrase, LongPassphrasesAreUsedInFull) {
    PpkFields fields = DsaFields();
    fields.encrypted = true;
    for (size_t n : {size_t(511), size_t(512), size_t(4000)}) {
        // Only the last character is a "q", so the passphrase without it must be refused. A loader
        // that cut long passphrases short would derive another key than the writer did and already
        // fail the first load.
        fields.passphrase = std::string(n, 'p');
        fields.passphrase[n - 1] = 'q';
        const std::string text = WritePpk(fields);
        PpkLoadResult r = LoadPpkText(text, fields.passphrase.c_str());
        ASSERT_NE(r.key, nullptr) << n;
        ASSERT_NE(r.key, WrongPassphrase) << n;
        DestroyKey(r.key);
        std::string cut = fields.passphrase.substr(0, n - 1);
        EXPECT_EQ(LoadPpkText(text, cut.c_str()).key, WrongPassphrase) << n;
    }
}

TEST(PpkSecrets, DecryptedBytesAreWipedBeforeRelease) {
    PpkFields fields = RsaFields();
    fields.encrypted = true;
    fields.passphrase = "secret words";
    const std::string text = WritePpk(fields);
    // The plaintext private blob begins with d's length and top bytes.
    const std::string plainStart(fields.privateBlob.begin(), fields.privateBlob.begin() + 24);
    for (const char* passphrase : {"secret words", "wrong words"}) {
        AllocationLedger ledger;
        ledger.WatchFor(plainStart);
        PpkLoadResult r = LoadPpkText(text, passphrase);
        // The key is destroyed before the count is taken, so the blocks it releases are searched
        // along with those the loader freed.
        DestroyKey(r.key);
        EXPECT_EQ(ledger.SecretsSeenInFreedBlocks(), 0) << passphrase;
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// ppk_lines_test.cpp has the same three names; the unnamed namespaces keep them apart if both are
// linked into one program.
size_t g_largestBlock = 0;
void NoteBlock(void*, size_t bytes) { g_largestBlock = bytes > g_largestBlock ? bytes : g_largestBlock; }
void IgnoreFree(void*) {}

TEST(PpkLineCounts, LargeCountsCostNoLargeAllocation) {
    // 50000 empty lines (LF LF each) are a valid, empty public section; the
    // section buffer is bounded by the text, not by 50000 * 48 bytes.
    const std::string plain = FixtureText("rsa1024.ppk");
    // 100000 LF bytes are 50000 pairs, each read as one empty line. The four real Base64 lines
    // stay behind them, where the loader wants Private-Lines, so the load fails only after the
    // section has been read.
    std::string manyLines = Edit(plain, "Public-Lines: 4\n", "Public-Lines: 50000\n" + std::string(100000, '\n'));
    std::string publicPart = manyLines.substr(0, manyLines.find("Private-Lines"));
    const MemoryObserver observer = {NoteBlock, IgnoreFree};
    for (const std::string& text : {manyLines, Edit(plain, "Public-Lines: 4", "Public-Lines: 2000000000")}) {
        g_largestBlock = 0;
        SetMemoryObserver(&observer);
        PpkLoadResult r = LoadPpkText(text, "");
        SetMemoryObserver(nullptr);
        EXPECT_EQ(r.key, nullptr);
        EXPECT_EQ(ErrorText(r.error), "file format error");  // the public lines no longer match their count
        // At three bytes for four characters, about 100000 bytes of text need some 75000, which is
        // under this limit; 50000 * 48 would be 2400000.
        EXPECT_LT(g_largestBlock, 100000u);
    }
    ExactBuffer buffer(BytesOf(publicPart));
    int32_t length = -1;
    const char* error = nullptr;
    g_largestBlock = 0;
    SetMemoryObserver(&observer);
    // The public reader stops after the counted lines and does not look at the four left over, so
    // the same text succeeds here with an empty blob.
    unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
    SetMemoryObserver(nullptr);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_LT(g_largestBlock, 100000u);
    FreeMemory(blob);
}

// Every prefix of a good file fails cleanly; the public reader may succeed
// only with the true blob.
void TruncateEverywhere(const std::string& text, const char* passphrase, const Bytes& publicBlob) {
    MessageBoxRecorder boxes;
    AllocationLedger ledger;
    const Bytes bytes = BytesOf(text);
    // Runs from the empty file to the one that lacks just its last byte, and both entry points get
    // each prefix. The ledger is read once after the loop and so covers all of these calls.
    for (size_t n = 0; n < bytes.size(); ++n) {
        ExactBuffer buffer(bytes, n);
        const char* error = nullptr;
        UserKey* key = LoadPpkKey(buffer.data(), buffer.length(), passphrase, &error);
        // Only a file ending in a two-byte line end still loads without its last byte.
        if (key != nullptr && key != WrongPassphrase) {
            // Here n + 1 == size means that the CR of a final CR LF is still there, and a lone CR
            // ends a line.
            EXPECT_EQ(n + 1, bytes.size()) << "prefix " << n;
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        }
        // Under 39 bytes no header can be read and the loader returns null without an error, so a
        // reason is asked for only from 39 on.
        if (key == nullptr && n >= 39) {
            EXPECT_NE(error, nullptr) << "prefix " << n;
        }
        DestroyKey(key);
        int32_t length = 0;
        unsigned char* blob = ReadPpkPublicBlob(buffer.data(), buffer.length(), nullptr, &length, nullptr, &error);
        if (blob) {
            EXPECT_EQ(Bytes(blob, blob + length), publicBlob) << "prefix " << n;
        }
        FreeMemory(blob);
        EXPECT_TRUE(buffer.Unchanged(bytes));
    }
    EXPECT_EQ(ledger.Outstanding(), 0);
}

TEST(PpkDamage, TruncatedFilesFailCleanly) {
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"rsa1024", "rsa1024-enc", "dsa1024-enc"}) {
        SCOPED_TRACE(name);
        TruncateEverywhere(FixtureText(std::string(name) + ".ppk"), passphrase.c_str(),
                           OpenSshLineBlob(FixtureText(std::string(name) + ".pub")));
    }
    PpkFields v1 = DsaFields();
    v1.version = 1;
    v1.hashMode = true;
    TruncateEverywhere(WritePpk(v1), "", v1.publicBlob);
    // This file ends in CR LF, so its longest prefix may load. It also takes the decrypting path
    // and the Private-MAC form, where the file above was plain with Private-Hash.
    v1.lineEnd = "\r\n";
    v1.hashMode = false;
    v1.encrypted = true;
    v1.passphrase = "x";
    TruncateEverywhere(WritePpk(v1), "x", v1.publicBlob);
}

TEST(PpkDamage, CorruptedBytesNeverYieldAnotherKey) {
    // Each byte in turn changed in three ways. Only changes that decode to
    // the same bytes (Base64 bits below the padding) may still load, and then
    // to the very same key.
    const std::string passphrase = FixturePassphrase();
    for (const char* name : {"rsa1024", "dsa1024-enc"}) {
        SCOPED_TRACE(name);
        const Bytes original = Fixture(std::string(name) + ".ppk");
        const Bytes publicBlob = OpenSshLineBlob(FixtureText(std::string(name) + ".pub"));
        AllocationLedger ledger;
        for (size_t i = 0; i < original.size(); ++i) {
            // 0x01 gives a neighbouring character, 0x20 swaps the case of a letter ("A", 0x41,
            // becomes "a", 0x61), and 0x80 leaves ASCII.
            for (unsigned char flip : {0x01, 0x20, 0x80}) {
                Bytes damaged = original;
                damaged[i] ^= flip;
                ExactBuffer buffer(damaged);
                const char* error = nullptr;
                UserKey* key = LoadPpkKey(buffer.data(), buffer.length(), passphrase.c_str(), &error);
                // The marker needs no action, as it owns nothing. The bound 23 below is the length
                // of "PuTTY-User-Key-File-2: ", offsets 0 to 22: damage there, say to the colon,
                // can leave no readable header, and then the error stays null.
                if (key && key != WrongPassphrase) {
                    EXPECT_EQ(KeyPublicBlob(key), publicBlob) << "byte " << i;
                    DestroyKey(key);
                } else if (!key && i >= 23) {
                    // Past the first header every failure names its reason.
                    EXPECT_NE(error, nullptr) << "byte " << i;
                }
                EXPECT_TRUE(buffer.Unchanged(damaged));
            }
        }
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

}  // namespace
