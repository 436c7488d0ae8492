// Cygwin connections on a real agent thread and window. The agent window
// going away while a connection waits in the notification step: the host's
// unlock command, sent while the workspace is locked, closes the agent
// window (as a host stopping the agent from its own loop would). The
// connection must end without an answer and without reaching the destroyed
// window, and the agent thread must end cleanly. And each framed request,
// whether it came in pieces or together with others, passes the
// notification step exactly once. And the socket file's exact text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cygwin/cygwin_listen_socket.h"
#include "tests/support/windows/agent_thread_host.h"
#include "framework/base/message_box.h"
#include "transport/pageant_thread.h"

namespace {

std::string TempPath(const char* name) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    return std::string(directory) + name;
}

bool ReadSocketFile(const std::string& path, unsigned* port, unsigned char secret[16]) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char text[128] = {};
    size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    unsigned long words[4];
    if (got == 0 || std::sscanf(text, "!<socket >%u s %8lx-%8lx-%8lx-%8lx", port, &words[0], &words[1], &words[2],
                                &words[3]) != 5)
        return false;
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 4; ++i) secret[4 * k + i] = static_cast<unsigned char>(words[k] >> (8 * i));
    return true;
}

// A connection that has done the handshake, or INVALID_SOCKET (after
// naming the step that failed).
SOCKET ConnectAndHandshake(unsigned port, const unsigned char secret[16]) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buffer[16];
    const unsigned char credentials[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    int step = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ++step &&
        send(s, reinterpret_cast<const char*>(secret), 16, 0) == 16 && ++step &&
        recv(s, buffer, 16, MSG_WAITALL) == 16 && ++step &&
        send(s, reinterpret_cast<const char*>(credentials), 12, 0) == 12 && ++step &&
        recv(s, buffer, 12, MSG_WAITALL) == 12)
        return s;
    std::fprintf(stderr, "handshake step %d failed: %d\n", step, WSAGetLastError());
    closesocket(s);
    return INVALID_SOCKET;
}

// Connects, does the handshake, sends one identity-list request and reads
// what comes back: the byte count before the end (-1 for a reset, -2 when
// the handshake failed).
int RequestOnce(unsigned port, const unsigned char secret[16]) {
    SOCKET s = ConnectAndHandshake(port, secret);
    if (s == INVALID_SOCKET) return -2;
    const unsigned char request[5] = {0, 0, 0, 1, 11};
    int result = -2;
    if (send(s, reinterpret_cast<const char*>(request), 5, 0) == 5) {
        result = 0;
        char buffer[64];
        for (;;) {
            int got = recv(s, buffer, sizeof buffer, 0);
            if (got == 0) break;
            if (got < 0) {
                result = result == 0 ? -1 : result;
                break;
            }
            result += got;
        }
    }
    closesocket(s);
    return result;
}

// Starts the agent thread and waits for the socket file its listener
// writes at path, whose port and secret it returns.
void StartAndReadSocketFile(CPageantThread& thread, const std::string& path, unsigned* port,
                            unsigned char secret[16]) {
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
    *port = 0;
    for (int i = 0; i < 200 && !ReadSocketFile(path, port, secret); ++i) Sleep(25);
    ASSERT_NE(*port, 0u) << "no socket file at " << path;
}

class CygwinWindowGone : public ::testing::TestWithParam<BOOL> {};

TEST_P(CygwinWindowGone, DuringTheNotificationStep) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    AgentThreadHost host;
    std::string path = TempPath("keyferry-cygwin-window-test.sock");
    DeleteFileA(path.c_str());
    host.values = {{"Keyferry_CygwinEnable", "1"}, {"Keyferry_SockPath", path}, {"Keyferry_BalloonReq", "0"},
                   {"Keyferry_BalloonInfo", "0"}};
    host.unlockOpens = GetParam();
    AgentThreadHostWindow hostWindow(host);
    ASSERT_NE(g_hostMainWindow, nullptr);

    CPageantThread thread{kHostAgentWindowHooks};
    host.agentThread = &thread;
    unsigned port = 0;
    unsigned char secret[16];
    ASSERT_NO_FATAL_FAILURE(StartAndReadSocketFile(thread, path, &port, secret));

    std::atomic<int> answered{-3};
    std::thread client([&] { answered = RequestOnce(port, secret); });
    // This thread owns the host's window: it serves its messages until the
    // agent thread has ended.
    HANDLE agent = thread.ThreadHandle();
    AgentThreadHostWindow::ServeUntilEnded(agent, 20000);
    client.join();

    EXPECT_EQ(WaitForSingleObject(agent, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the agent thread still runs";
    DWORD code = 99;
    GetExitCodeThread(agent, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(thread.IsRunning(), 0);
    EXPECT_EQ(host.unlockCommands.load(), 1);
    EXPECT_TRUE(host.stoppedInTime.load()) << "the stop waited out its time";
    EXPECT_LE(answered.load(), 0) << "the request was answered";
    EXPECT_GE(answered.load(), -1) << "the handshake failed";
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the socket file is left";
    EXPECT_EQ(FindWindowA("Pageant", "Pageant"), nullptr);
    // Whatever went wrong, the next test starts without this agent.
    if (WaitForSingleObject(agent, 0) != WAIT_OBJECT_0 && !thread.CloseAndWait()) thread.Terminate();
    EXPECT_EQ(host.live, 0);
    WSACleanup();
}

INSTANTIATE_TEST_SUITE_P(UnlockOutcome, CygwinWindowGone, ::testing::Values(FALSE, TRUE));

std::string ReceiveExactly(SOCKET s, int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int got = 0;
    while (got < n) {
        int r = recv(s, &out[static_cast<size_t>(got)], n - got, 0);
        if (r <= 0) break;
        got += r;
    }
    out.resize(static_cast<size_t>(got));
    return out;
}

TEST(CygwinRequests, EachRequestPassesTheNotificationStepOnce) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    AgentThreadHost host;
    host.databaseOpen = TRUE;
    std::string path = TempPath("keyferry-cygwin-notify-test.sock");
    DeleteFileA(path.c_str());
    host.values = {{"Keyferry_CygwinEnable", "1"}, {"Keyferry_SockPath", path}, {"Keyferry_BalloonReq", "0"},
                   {"Keyferry_BalloonInfo", "0"}};
    g_hostApi = &host;
    {
        CPageantThread thread{kHostAgentWindowHooks};
        unsigned port = 0;
        unsigned char secret[16];
        ASSERT_NO_FATAL_FAILURE(StartAndReadSocketFile(thread, path, &port, secret));

        const int before = host.openQueries.load();
        SOCKET s = ConnectAndHandshake(port, secret);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(host.openQueries.load(), before) << "the handshake passed the notification step";
        const std::string list("\0\0\0\1\x0b", 5);
        const std::string emptyList("\0\0\0\5\x0c\0\0\0\0", 9);
        struct Case {
            const char* what;
            std::vector<std::string> writes;  // sent one after another, with a pause
            int requests;
        } cases[] = {
            {"one request", {list}, 1},
            {"three in one write", {list + list + list}, 3},
            {"one in three writes", {list.substr(0, 2), list.substr(2, 2), list.substr(4)}, 1},
            {"two and the head of a third, then its rest", {list + list + list.substr(0, 3), list.substr(3)}, 3},
        };
        for (const Case& c : cases) {
            const int start = host.openQueries.load();
            for (size_t i = 0; i < c.writes.size(); ++i) {
                if (i) Sleep(200);
                ASSERT_EQ(send(s, c.writes[i].data(), static_cast<int>(c.writes[i].size()), 0),
                          static_cast<int>(c.writes[i].size()))
                    << c.what;
            }
            std::string expected;
            for (int i = 0; i < c.requests; ++i) expected += emptyList;
            EXPECT_EQ(ReceiveExactly(s, static_cast<int>(expected.size())), expected) << c.what;
            EXPECT_EQ(host.openQueries.load() - start, c.requests) << c.what;
        }
        closesocket(s);
        EXPECT_NE(thread.CloseAndWait(), 0);
    }
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the socket file is left";
    g_hostApi = nullptr;
    EXPECT_EQ(host.live, 0);
    WSACleanup();
}

// Word k of the text is bytes 4k..4k+3 of the secret, least significant
// first, always eight upper-case digits as Cygwin itself writes them (some
// clients, Node's ssh2 among them, read no other); the port has no leading
// zeros.
TEST(CygwinSocketFile, TextOfPortAndSecret) {
    const unsigned char secret[16] = {0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                                      0x0d, 0x0c, 0x0b, 0x0a, 0x00, 0x00, 0x00, 0x00};
    EXPECT_STREQ(CCygwinListenSocket::FormatSocketFile(1, secret).GetString(),
                 "!<socket >1 s 00000001-FFFFFFFF-0A0B0C0D-00000000");
    EXPECT_STREQ(CCygwinListenSocket::FormatSocketFile(65535, secret).GetString(),
                 "!<socket >65535 s 00000001-FFFFFFFF-0A0B0C0D-00000000");
}

// Start writes that text and its zero byte, nothing else, with the system
// attribute; Close deletes the file, and a new start has a new secret.
TEST(CygwinSocketFile, StartWritesTheFileAndCloseDeletesIt) {
    ASSERT_TRUE(AfxSocketInit());
    std::string path = TempPath("keyferry-cygwin-file-test.sock");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    unsigned char firstSecret[16] = {};
    for (int round = 0; round < 2; ++round) {
        CCygwinListenSocket listener;
        ASSERT_TRUE(listener.Start(path.c_str())) << round;
        std::string expected = CCygwinListenSocket::FormatSocketFile(listener.m_port, listener.m_secret).GetString();
        expected.push_back('\0');
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << round;
        std::string content(200, '\0');
        content.resize(std::fread(&content[0], 1, content.size(), f));
        std::fclose(f);
        EXPECT_EQ(content, expected) << round;
        // Wine reports the archive attribute of every regular file.
        EXPECT_EQ(GetFileAttributesA(path.c_str()) & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE),
                  static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM))
            << round;
        if (round == 0) {
            std::memcpy(firstSecret, listener.m_secret, 16);
        } else {
            EXPECT_NE(std::memcmp(firstSecret, listener.m_secret, 16), 0) << "the same secret again";
        }
        listener.Close();
        EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << round;
        EXPECT_TRUE(listener.m_socketFilePath.IsEmpty()) << round;
    }
    AfxSocketThreadTerm();
}

}  // namespace
