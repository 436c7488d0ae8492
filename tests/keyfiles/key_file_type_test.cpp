#include "keyfiles/key_file_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TypeCase {
    const char* name;
    std::string data;
    int expected;
};

std::string Pad(std::string s, size_t to = 40) {
    s.resize(s.size() < to ? to : s.size(), 'x');
    return s;
}

TEST(DetectKeyFileType, SignaturesDecideInOrder) {
    const TypeCase cases[] = {
        {"empty", "", kKeyFileTooShort},
        {"31 bytes of a PPK", std::string("PuTTY-User-Key-File-2: ssh-rsa\n").substr(0, 31), kKeyFileTooShort},
        {"31 bytes of anything", std::string(31, 'A'), kKeyFileTooShort},
        {"SSH-1 id, exactly 32", "SSH PRIVATE KEY FILE FORMAT 1.1\n", kKeyFileSsh1},
        {"SSH-1 id and more", Pad(std::string("SSH PRIVATE KEY FILE FORMAT 1.1\n") + '\0'), kKeyFileSsh1},
        {"SSH-1 id with CR LF", Pad("SSH PRIVATE KEY FILE FORMAT 1.1\r\n"), kKeyFileUnrecognised},
        {"SSH-1 id in lower case", Pad("ssh private key file format 1.1\n"), kKeyFileUnrecognised},
        {"PPK 2", Pad("PuTTY-User-Key-File-2: ssh-rsa\n"), kKeyFilePpk},
        {"PPK 3", Pad("PuTTY-User-Key-File-3: ssh-rsa\n"), kKeyFilePpk},
        {"PPK prefix then anything", Pad("PuTTY-User-Key-File-"), kKeyFilePpk},
        {"PPK in other case", Pad("putty-user-key-file-2: ssh-rsa\n"), kKeyFileUnrecognised},
        {"PEM", Pad("-----BEGIN RSA PRIVATE KEY-----\n"), kKeyFilePem},
        {"OpenSSH", Pad("-----BEGIN OPENSSH PRIVATE KEY-----\n"), kKeyFilePem},
        {"PEM without blank", Pad("-----BEGINRSA PRIVATE KEY-----\n"), kKeyFileUnrecognised},
        {"SSH2 encrypted", Pad("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n"), kKeyFileSsh2Encrypted},
        {"SSH2 encrypted cut at 32", "---- BEGIN SSH2 ENCRYPTED PRIVAT", kKeyFileSsh2Encrypted},
        {"SSH2 public", Pad("---- BEGIN SSH2 PUBLIC KEY ----\n"), kKeyFileUnrecognised},
        {"text", Pad("just some text that is long enough"), kKeyFileUnrecognised},
        {"zero bytes", std::string(64, '\0'), kKeyFileUnrecognised},
    };
    for (const TypeCase& c : cases) {
        EXPECT_EQ(DetectKeyFileType(reinterpret_cast<const unsigned char*>(c.data.data()),
                                    static_cast<int32_t>(c.data.size())),
                  c.expected)
            << c.name;
    }
}

TEST(DetectKeyFileType, ReadsOnlyTheFirst32Bytes) {
    // Exactly 32 bytes in a block of their own: the sanitizer build sees any read beyond.
    const std::string id = "---- BEGIN SSH2 ENCRYPTED PRIVAT";
    unsigned char* block = new unsigned char[32];
    std::copy(id.begin(), id.end(), block);
    EXPECT_EQ(DetectKeyFileType(block, 32), kKeyFileSsh2Encrypted);
    delete[] block;
    EXPECT_EQ(DetectKeyFileType(nullptr, 0), kKeyFileTooShort);
    EXPECT_EQ(DetectKeyFileType(nullptr, -1), kKeyFileTooShort);
}

}  // namespace
