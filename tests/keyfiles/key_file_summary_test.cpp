// What a key file tells before its passphrase: kind, encryption, comment and
// public blob, and the algorithm text of a PPK file's first line.
#include "keyfiles/key_file_summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "keyfiles/ssh1_key_reader.h"
#include "pubkey/key_algorithm.h"
#include "tests/keyfiles/test_support.h"

namespace {

struct Case {
    const char* file;
    int type;
    int encryption;
    const char* label;  // the table's display label (PPK)
};

const Case kCases[] = {
    {"ed25519.ppk", kKeyFilePpk, kKeyFilePlain, "ED25519"},
    {"ed25519-enc.ppk", kKeyFilePpk, kKeyFileEncrypted, "ED25519"},
    {"ed25519-v3-argon2id.ppk", kKeyFilePpk, kKeyFileEncrypted, "ED25519"},
    {"rsa1024.ppk", kKeyFilePpk, kKeyFilePlain, "RSA"},
    {"dsa1024-enc.ppk", kKeyFilePpk, kKeyFileEncrypted, "DSA"},
    {"ecdsa384.ppk", kKeyFilePpk, kKeyFilePlain, "ECDSA"},
    {"ssh1-1024.key", kKeyFileSsh1, kKeyFilePlain, nullptr},
    {"ssh1-2048-enc.key", kKeyFileSsh1, kKeyFileEncrypted, nullptr},
};

TEST(KeyFileSummary, ReadsKindEncryptionCommentAndBlob) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const Bytes file = Fixture(c.file);
        ExactBuffer data(file);
        KeyFileSummary summary;
        const char* error = "untouched";
        ASSERT_TRUE(ReadKeyFileSummary(data.data(), data.length(), &summary, &error));
        EXPECT_STREQ(error, "untouched");
        EXPECT_EQ(summary.type, c.type);
        EXPECT_EQ(summary.encryption, c.encryption);
        // The same blob and comment as the readers of each kind give.
        unsigned char* blob = nullptr;
        int32_t blobLength = 0;
        char* comment = nullptr;
        if (c.type == kKeyFilePpk) {
            const char* name = nullptr;
            blob = ReadPpkPublicBlob(data.data(), data.length(), &name, &blobLength, &comment, &error);
            ASSERT_NE(summary.algorithm, nullptr);
            EXPECT_EQ(summary.algorithm, FindKeyAlgorithm(name));
            EXPECT_STREQ(summary.algorithm->label, c.label);
        } else {
            ASSERT_EQ(ReadSsh1PublicPart(data.data(), data.length(), &blob, &blobLength, &comment, &error), 1);
            EXPECT_EQ(summary.algorithm, nullptr);
        }
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(summary.publicBlob), size_t(summary.publicLength)),
                  std::string(reinterpret_cast<char*>(blob), size_t(blobLength)));
        ASSERT_NE(comment, nullptr);
        EXPECT_STREQ(summary.comment, comment);
        FreeMemory(blob);
        FreeMemory(comment);
        ReleaseKeyFileSummary(&summary);
        EXPECT_EQ(summary.publicBlob, nullptr);
        EXPECT_EQ(summary.comment, nullptr);
        EXPECT_TRUE(data.Unchanged(file));
    }
}

TEST(KeyFileSummary, AnUnknownCipherIsNeitherPlainNorEncrypted) {
    std::string text = FixtureText("ed25519.ppk");
    const size_t at = text.find("Encryption: none");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "Encryption: aes128-cbc");
    const Bytes file = BytesOf(text);
    ExactBuffer data(file);
    KeyFileSummary summary;
    const char* error = nullptr;
    ASSERT_TRUE(ReadKeyFileSummary(data.data(), data.length(), &summary, &error));
    EXPECT_EQ(summary.encryption, kKeyFileUnknownCipher);
    EXPECT_FALSE(PpkFileIsEncrypted(data.data(), data.length()));
    ReleaseKeyFileSummary(&summary);
}

TEST(KeyFileSummary, OtherFilesAreRefusedAndTheSummaryKept) {
    const char* refused[] = {"rsa2048-openssh.pem", "empty.txt"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(name);
        ExactBuffer data(file);
        KeyFileSummary summary;
        summary.publicLength = 7;  // a mark: left as it was
        const char* error = "untouched";
        EXPECT_FALSE(ReadKeyFileSummary(data.data(), data.length(), &summary, &error));
        EXPECT_STREQ(error, "untouched");
        EXPECT_EQ(summary.publicLength, 7);
        EXPECT_EQ(summary.publicBlob, nullptr);
    }
    // A PPK file whose public part does not read: the reader's reason.
    std::string text = FixtureText("ed25519.ppk");
    text.resize(text.find("Public-Lines"));
    const Bytes cut = BytesOf(text);
    ExactBuffer data(cut);
    KeyFileSummary summary;
    const char* error = nullptr;
    EXPECT_FALSE(ReadKeyFileSummary(data.data(), data.length(), &summary, &error));
    EXPECT_STREQ(error, "file format error");
}

TEST(PpkAlgorithmText, TheFirstLineAsWritten) {
    std::string text = FixtureText("ed25519.ppk");
    text.replace(text.find("ssh-ed25519"), 11, "ssh-ed448");
    const Bytes file = BytesOf(text);
    ExactBuffer data(file);
    int32_t length = 0;
    char* algorithm = ReadPpkAlgorithmText(data.data(), data.length(), &length);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(std::string(algorithm, size_t(length)), "ssh-ed448");
    FreeMemory(algorithm);
    const Bytes noLineEnd = BytesOf("PuTTY-User-Key-File-2: ssh-ed25519");
    ExactBuffer cut(noLineEnd);
    EXPECT_EQ(ReadPpkAlgorithmText(cut.data(), cut.length(), &length), nullptr);
}

TEST(KeyAlgorithmLabel, CertificatesAddCertToTheirKeysLabel) {
    for (const KeyAlgorithm* const* a = kKeyAlgorithms; *a; ++a) {
        SCOPED_TRACE((*a)->name);
        ASSERT_NE((*a)->label, nullptr);
        const std::string name = (*a)->name;
        const size_t cert = name.find("-cert-v01@openssh.com");
        if (cert == std::string::npos) continue;
        const KeyAlgorithm* plain = FindKeyAlgorithm(name.substr(0, cert).c_str());
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string((*a)->label), std::string(plain->label) + "-CERT");
    }
}

}  // namespace
