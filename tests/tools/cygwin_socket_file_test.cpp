// Reading Cygwin socket files: the port and the secret's byte order, and a
// clear reason for each kind of malformed file, leaving the output alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cygwin_socket_file.h"

namespace {

bool Parse(const std::string& text, CygwinSocketAddress* address, CString& message) {
    return ParseCygwinSocketFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(), address, message);
}

TEST(CygwinSocketFile, PortAndSecretInStoredOrder) {
    const std::string text("!<socket >35899 s 57ce5c64-7d3a6833-817d94d8-0B221EA9\0", 54);
    CygwinSocketAddress address;
    CString message;
    ASSERT_TRUE(Parse(text, &address, message)) << message.GetString();
    EXPECT_EQ(address.port, 35899);
    // Word k is bytes 4k..4k+3, least significant first.
    const unsigned char expected[16] = {0x64, 0x5c, 0xce, 0x57, 0x33, 0x68, 0x3a, 0x7d,
                                        0xd8, 0x94, 0x7d, 0x81, 0xa9, 0x1e, 0x22, 0x0b};
    EXPECT_EQ(std::memcmp(address.secret, expected, 16), 0);
    // Without the terminator too.
    CygwinSocketAddress again;
    ASSERT_TRUE(Parse(text.substr(0, text.size() - 1), &again, message));
    EXPECT_EQ(std::memcmp(again.secret, expected, 16), 0);
}

TEST(CygwinSocketFile, MalformedFilesAreRefusedWithAReason) {
    const std::string words = "00000001-00000002-00000003-00000004";
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "does not start with"},
        {"!<socket>1 s " + words, "does not start with"},
        {"!<socket > s " + words, "no valid port"},
        {"!<socket >0 s " + words, "no valid port"},
        {"!<socket >65536 s " + words, "no valid port"},
        {"!<socket >1234567 s " + words, "no valid port"},
        {"!<socket >1234 d " + words, "stream socket"},
        {"!<socket >1234 s 0000001-00000002-00000003-00000004", "malformed secret"},
        {"!<socket >1234 s 00000001-00000002-00000003", "malformed secret"},
        {"!<socket >1234 s 00000001_00000002-00000003-00000004", "malformed secret"},
        {"!<socket >1234 s 0000000g-00000002-00000003-00000004", "malformed secret"},
        {"!<socket >1234 s " + words + "-", "after the secret"},
        {"!<socket >1234 s " + words + std::string("\0\0", 2), "after the secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CygwinSocketAddress address;
        address.port = 7;
        std::memset(address.secret, 0x5a, sizeof address.secret);
        const CygwinSocketAddress before = address;
        CString message;
        EXPECT_FALSE(Parse(c.text, &address, message));
        EXPECT_NE(std::strstr(message.GetString(), c.reason), nullptr) << message.GetString();
        EXPECT_EQ(address.port, 7) << "output changed";
        EXPECT_EQ(std::memcmp(address.secret, before.secret, sizeof address.secret), 0) << "secret changed";
    }
}

}  // namespace
