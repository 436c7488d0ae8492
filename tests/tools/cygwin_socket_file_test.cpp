// Reading Cygwin socket files: the port and the secret's byte order, and a
// clear reason for each kind of malformed file, leaving the output alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tools/keyferry-bridge/cygwin_socket_file.h"
#include "framework/base/memory.h"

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

size_t g_largestBlock = 0;
void NoteBlock(void*, size_t bytes) { g_largestBlock = bytes > g_largestBlock ? bytes : g_largestBlock; }
void IgnoreFree(void*) {}

// A file of length bytes in a new directory, its content a valid socket
// file's start and then padding.
struct TempFile {
    std::string dir, path;
    explicit TempFile(long length) {
        char pattern[] = "/tmp/kf-socket-file-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/cygwin.sock";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string start = "!<socket >1234 s 00000001-00000002-00000003-00000004";
        EXPECT_EQ(write(fd, start.data(), start.size()), ssize_t(start.size()));
        EXPECT_EQ(ftruncate(fd, length), 0);  // zero bytes after the secret, a hole for the big ones
        close(fd);
    }
    ~TempFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(CygwinSocketFile, LongFilesAreRefusedWithoutReadingThem) {
    // (length, reason); 256 bytes is the most a socket file may have.
    struct Case {
        long length;
        const char* reason;
    } cases[] = {{256, "after the secret"}, {257, "too long to be one"}, {64L << 20, "too long to be one"},
                 {16L << 20, "too long to be one"}, {1L << 40, "too long to be one"}};
    const MemoryObserver observer = {NoteBlock, IgnoreFree};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TempFile file(c.length);
        CygwinSocketAddress address;
        CString message;
        g_largestBlock = 0;
        SetMemoryObserver(&observer);
        EXPECT_FALSE(ReadCygwinSocketFile(file.path.c_str(), &address, message));
        SetMemoryObserver(nullptr);
        EXPECT_NE(std::strstr(message.GetString(), c.reason), nullptr) << message.GetString();
        // At most the limit and a terminator: never the file's size.
        EXPECT_LE(g_largestBlock, 258u);
    }
}

}  // namespace
