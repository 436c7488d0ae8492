// The emulation's listener under a burst: the system's longest listen queue
// holds every client that connects while the agent thread is busy, and one
// accept notification takes every connection that waits (under Wine the
// next notification comes late).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cygwin/cygwin_channel.h"
#include "cygwin/cygwin_listen_socket.h"

namespace {

class ProbedListener : public CCygwinListenSocket {
public:
    using CCygwinListenSocket::OnAccept;  // one notification, by hand
};

std::string TempPath(const char* name) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    return std::string(directory) + name;
}

// Starts a non-blocking connect of count sockets to port and waits (up to
// two seconds) for their handshakes; returns the sockets and how many
// completed.
int ConnectMany(unsigned port, int count, std::vector<SOCKET>& sockets) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets.push_back(s);
    }
    std::vector<bool> done(sockets.size(), false);
    int connected = 0;
    const DWORD start = GetTickCount();
    while (connected < count && GetTickCount() - start < 2000) {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (done[i]) continue;
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(sockets[i], &writable);
            timeval now = {0, 0};
            if (select(0, nullptr, &writable, nullptr, &now) == 1) {
                done[i] = true;
                ++connected;
            }
        }
        Sleep(10);
    }
    return connected;
}

TEST(CygwinListener, OneAcceptNotificationTakesEveryWaitingConnection) {
    ASSERT_TRUE(AfxSocketInit());
    const std::string path = TempPath("keyferry-cygwin-accept-test.sock");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    CCygwinChannel channel;  // not started: it only holds the connections
    {
        ProbedListener listener;
        listener.m_channel = &channel;
        ASSERT_TRUE(listener.Start(path.c_str()));
        // Nobody accepts meanwhile, as when the agent thread is busy: a
        // queue of 5 would hold 6 of them, the rest would wait for
        // retransmissions seconds apart.
        constexpr int kClients = 40;
        std::vector<SOCKET> clients;
        EXPECT_EQ(ConnectMany(listener.m_port, kClients, clients), kClients) << "connections the queue held";
        listener.OnAccept(0);
        EXPECT_EQ(channel.ClientCount(), static_cast<size_t>(kClients)) << "connections one notification took";
        channel.Close();
        listener.Close();
        for (SOCKET s : clients) closesocket(s);
    }
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
    AfxSocketThreadTerm();
}

}  // namespace
