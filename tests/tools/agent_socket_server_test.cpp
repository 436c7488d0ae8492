// The socket front end driven by a stand-in for the agent core, so that
// framing, ordering, back-pressure and dropping bad clients are seen without
// any key material.
#include "tools/keyferry-agent/agent_socket_server.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wire_bytes.h"
#include "tests/tools/unix_test_client.h"

namespace {


constexpr unsigned char kTypeRefuse = 0xEE;  // the stand-in answers "no reply": connection drops
constexpr unsigned char kTypeBig = 0xBB;     // the stand-in answers with a reply of the longest length
constexpr unsigned char kTypeHold = 0xD0;    // the reply waits the milliseconds in the next four bytes
constexpr unsigned char kTypeLater = 0xD1;   // "not yet" while laterLeft > 0, then an ordinary reply
constexpr unsigned char kTypeWake = 0xD2;    // "not yet" (for 20 s, or until wakePipe is readable)

struct FakeCore {
    FakeCore() {
        if (pipe(wakePipe) != 0) wakePipe[0] = wakePipe[1] = -1;
    }
    ~FakeCore() {
        close(wakePipe[0]);
        close(wakePipe[1]);
    }
    std::atomic<int> calls{0};
    std::atomic<int> laterLeft{0};
    int wakePipe[2];
    std::atomic<int> wakeAsks{0};      // kTypeWake requests put off
    std::atomic<int> closed{0};        // connections the closed hook was told of
    std::atomic<long long> lastClosed{0};
    std::atomic<long long> lastAsked{0};
};

void OnClosed(void* context, long long connection) {
    FakeCore* core = static_cast<FakeCore*>(context);
    core->closed++;
    core->lastClosed = connection;
}

bool Readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A framed request or reply: uint32 length, then the payload.
Bytes Frame(const Bytes& payload) {
    Bytes out = {static_cast<unsigned char>(payload.size() >> 24), static_cast<unsigned char>(payload.size() >> 16),
                 static_cast<unsigned char>(payload.size() >> 8), static_cast<unsigned char>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// What the stand-in answers to a request with this payload (type byte and
// body): type 0x80 followed by the payload; a failure reply when that would
// not fit; the big reply carries the payload at its start.
Bytes ExpectedReply(const Bytes& payload) {
    if (!payload.empty() && payload[0] == kTypeBig) {
        Bytes body(kAgentMaxStreamMessageLength - 4, 0xAB);
        body[0] = 0x81;
        std::copy(payload.begin(), payload.end(), body.begin() + 1);
        return Frame(body);
    }
    if (payload.size() + 5 > size_t(kAgentMaxStreamMessageLength)) return Frame({5});
    Bytes body = {0x80};
    body.insert(body.end(), payload.begin(), payload.end());
    return Frame(body);
}

int FakeAnswer(void* context, unsigned char* buffer, int capacity, AgentAnswerCall* call) {
    FakeCore* core = static_cast<FakeCore*>(context);
    core->calls++;
    int* waitMilliseconds = &call->waitMilliseconds;
    EXPECT_EQ(*waitMilliseconds, 0);
    EXPECT_EQ(call->wakeDescriptor, -1);
    EXPECT_GT(call->connection, 0);
    EXPECT_EQ(call->peerPid, getpid()) << "the clients are this process's";
    uint32_t length = (uint32_t(buffer[0]) << 24) | (uint32_t(buffer[1]) << 16) | (uint32_t(buffer[2]) << 8) | buffer[3];
    EXPECT_EQ(capacity, kAgentMaxStreamMessageLength);
    EXPECT_LE(length + 4, uint32_t(capacity));
    Bytes payload(buffer + 4, buffer + 4 + length);
    if (length > 0 && payload[0] == kTypeRefuse) return 0;
    if (length > 0 && payload[0] == kTypeWake && !Readable(core->wakePipe[0])) {
        core->wakeAsks++;
        core->lastAsked = call->connection;
        *waitMilliseconds = 20000;
        call->wakeDescriptor = core->wakePipe[0];
        return kAgentAnswerLater;
    }
    if (length > 0 && payload[0] == kTypeLater && core->laterLeft > 0) {
        core->laterLeft--;
        *waitMilliseconds = 50;
        return kAgentAnswerLater;
    }
    if (length >= 5 && payload[0] == kTypeHold) {
        *waitMilliseconds = int((uint32_t(payload[1]) << 24) | (uint32_t(payload[2]) << 16) |
                                (uint32_t(payload[3]) << 8) | payload[4]);
    }
    Bytes reply = ExpectedReply(payload);
    memcpy(buffer, reply.data(), reply.size());
    return int(reply.size());
}

std::string MakeTempDir() {
    char pattern[] = "/tmp/kf-socket-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

// Reads exactly n bytes; fewer when the connection ends first.
Bytes Receive(int fd, size_t n) {
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        ssize_t got = recv(fd, out.data() + done, n - done, 0);
        if (got <= 0) break;
        done += size_t(got);
    }
    out.resize(done);
    return out;
}

// True when the server has closed the connection (end of stream or reset).
bool ServerClosed(int fd) {
    unsigned char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

class RunningServer {
public:
    RunningServer() : m_server(FakeAnswer, &m_core) {
        m_server.SetConnectionClosedFunction(OnClosed, &m_core);
        m_dir = MakeTempDir();
        m_path = m_dir + "/agent.sock";
        CString message;
        m_listening = m_server.Listen(m_path.c_str(), message) != 0;
        EXPECT_TRUE(m_listening) << message.GetString();
        if (m_listening) m_thread = std::thread([this] { m_result = m_server.Run(m_message); });
    }
    ~RunningServer() {
        StopAndJoin();
        rmdir(m_dir.c_str());
    }
    void StopAndJoin() {
        if (m_thread.joinable()) {
            m_server.Stop();
            m_thread.join();
            EXPECT_EQ(m_result, 1) << m_message.GetString();
        }
        m_server.Close();
    }
    // A full round trip on a fresh connection: the server still serves.
    void ExpectServing() {
        int fd = Connect(m_path);
        ASSERT_GE(fd, 0);
        Bytes payload = {11};
        SendAll(fd, Frame(payload));
        EXPECT_EQ(Receive(fd, ExpectedReply(payload).size()), ExpectedReply(payload));
        close(fd);
    }
    const std::string& Path() const { return m_path; }
    FakeCore& Core() { return m_core; }

private:
    FakeCore m_core;
    CAgentSocketServer m_server;
    std::string m_dir, m_path;
    bool m_listening = false;
    std::thread m_thread;
    int m_result = -1;
    CString m_message;
};

TEST(AgentSocketServer, AnswersRequestsSentInPiecesAndBackToBack) {
    RunningServer server;
    Bytes first = {11};
    Bytes second = {13, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0};
    Bytes third = {};  // length 0: still a request, handed to the core
    Bytes stream = Frame(first);
    for (const Bytes* p : {&second, &third}) {
        Bytes f = Frame(*p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes expected = ExpectedReply(first);
    for (const Bytes* p : {&second, &third}) {
        Bytes r = ExpectedReply(*p);
        expected.insert(expected.end(), r.begin(), r.end());
    }

    // Byte by byte, then everything in one write: the same replies.
    int slow = Connect(server.Path());
    ASSERT_GE(slow, 0);
    for (unsigned char byte : stream) SendAll(slow, {byte});
    EXPECT_EQ(Receive(slow, expected.size()), expected);

    int fast = Connect(server.Path());
    ASSERT_GE(fast, 0);
    SendAll(fast, stream);
    EXPECT_EQ(Receive(fast, expected.size()), expected);
    close(slow);
    close(fast);
}

TEST(AgentSocketServer, LongestRequestIsServedOneByteMoreClosesOnlyThatConnection) {
    RunningServer server;
    int bystander = Connect(server.Path());
    ASSERT_GE(bystander, 0);

    struct Case {
        uint32_t declared;
        bool served;
    } cases[] = {{uint32_t(kAgentMaxStreamMessageLength - 4), true},
                 {uint32_t(kAgentMaxStreamMessageLength - 3), false},
                 {0xffffffffu, false},
                 {0x80000000u, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        int fd = Connect(server.Path());
        ASSERT_GE(fd, 0);
        if (c.served) {
            Bytes payload(c.declared, 0x42);
            SendAll(fd, Frame(payload));
            EXPECT_EQ(Receive(fd, 5), ExpectedReply(payload));
        } else {
            // The length alone is enough to refuse; nothing is answered.
            SendAll(fd, {static_cast<unsigned char>(c.declared >> 24), static_cast<unsigned char>(c.declared >> 16),
                         static_cast<unsigned char>(c.declared >> 8), static_cast<unsigned char>(c.declared), 11});
            EXPECT_TRUE(ServerClosed(fd));
        }
        close(fd);
    }
    // A connection opened before the bad ones still works, as do new ones.
    Bytes payload = {1};
    SendAll(bystander, Frame(payload));
    EXPECT_EQ(Receive(bystander, ExpectedReply(payload).size()), ExpectedReply(payload));
    close(bystander);
    server.ExpectServing();
}

TEST(AgentSocketServer, RefusedAnswerDropsConnectionAfterEarlierReplies) {
    RunningServer server;
    int fd = Connect(server.Path());
    ASSERT_GE(fd, 0);
    Bytes good = {11};
    Bytes stream = Frame(good);
    Bytes bad = Frame({kTypeRefuse, 1, 2, 3});
    Bytes after = Frame({12});
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), after.begin(), after.end());
    SendAll(fd, stream);
    Bytes expected = ExpectedReply(good);
    EXPECT_EQ(Receive(fd, expected.size()), expected);
    EXPECT_TRUE(ServerClosed(fd));
    close(fd);
    server.ExpectServing();
}

TEST(AgentSocketServer, RepliesWaitForASlowReaderAndKeepTheirOrder) {
    RunningServer server;
    int fd = Connect(server.Path());
    ASSERT_GE(fd, 0);
    // Far more reply bytes than a socket buffer holds, asked for at once.
    const int count = 200;
    Bytes stream, expected;
    for (int i = 0; i < count; ++i) {
        Bytes payload = {kTypeBig, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        Bytes f = Frame(payload), r = ExpectedReply(payload);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.insert(expected.end(), r.begin(), r.end());
    }
    SendAll(fd, stream);
    // Meanwhile another client is not held up.
    server.ExpectServing();
    EXPECT_EQ(Receive(fd, expected.size()), expected);
    close(fd);
}

TEST(AgentSocketServer, ManyClientsInterleaved) {
    RunningServer server;
    const int clients = 64;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = Connect(server.Path());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // Every client sends half a request, then every client completes it.
    std::vector<Bytes> requests;
    for (int i = 0; i < clients; ++i) requests.push_back(Frame({13, static_cast<unsigned char>(i), 7, 7, 7}));
    for (int i = 0; i < clients; ++i) SendAll(fds[i], Bytes(requests[i].begin(), requests[i].begin() + 6));
    for (int i = clients - 1; i >= 0; --i) SendAll(fds[i], Bytes(requests[i].begin() + 6, requests[i].end()));
    for (int i = 0; i < clients; ++i) {
        Bytes payload(requests[i].begin() + 4, requests[i].end());
        EXPECT_EQ(Receive(fds[i], ExpectedReply(payload).size()), ExpectedReply(payload));
        close(fds[i]);
    }
}

TEST(AgentSocketServer, ServesMoreClientsThanAnyFixedLimit) {
    RunningServer server;
    std::vector<int> fds;
    Bytes payload = {11};
    // A round trip on each makes sure the server holds it before the next
    // one knocks; 256 used to be the most.
    for (int i = 0; i < 600; ++i) {
        int fd = Connect(server.Path());
        ASSERT_GE(fd, 0);
        SendAll(fd, Frame(payload));
        ASSERT_EQ(Receive(fd, ExpectedReply(payload).size()), ExpectedReply(payload)) << i;
        fds.push_back(fd);
    }
    for (int fd : fds) {
        SendAll(fd, Frame(payload));
        EXPECT_EQ(Receive(fd, ExpectedReply(payload).size()), ExpectedReply(payload));
        close(fd);
    }
}

TEST(AgentSocketServer, HeldReplyWaitsWhileOthersAreServedAndStopEndsTheWait) {
    RunningServer server;
    int held = Connect(server.Path());
    ASSERT_GE(held, 0);
    // Held for 30 s, with a request behind it on the same connection.
    Bytes hold = {kTypeHold, 0, 0, 0x75, 0x30};
    Bytes stream = Frame(hold), next = Frame({11});
    stream.insert(stream.end(), next.begin(), next.end());
    SendAll(held, stream);
    // Others are served meanwhile, again and again.
    for (int i = 0; i < 5; ++i) server.ExpectServing();
    // The stop comes long before the 30 s are over: the held connection is
    // closed without a byte of its replies.
    server.StopAndJoin();
    EXPECT_EQ(Receive(held, 1).size(), 0u);
    close(held);
}

TEST(AgentSocketServer, HeldRepliesKeepTheirOrder) {
    RunningServer server;
    int fd = Connect(server.Path());
    ASSERT_GE(fd, 0);
    Bytes first = {kTypeHold, 0, 0, 0, 200}, second = {11}, third = {kTypeHold, 0, 0, 0, 50};
    Bytes stream, expected;
    for (const Bytes* p : {&first, &second, &third, &second}) {
        Bytes f = Frame(*p), r = ExpectedReply(*p);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.insert(expected.end(), r.begin(), r.end());
    }
    SendAll(fd, stream);
    EXPECT_EQ(Receive(fd, expected.size()), expected);
    close(fd);
}

TEST(AgentSocketServer, RequestAnsweredLaterIsHandedOverAgainUnchanged) {
    RunningServer server;
    server.Core().laterLeft = 3;
    int fd = Connect(server.Path());
    ASSERT_GE(fd, 0);
    Bytes later = {kTypeLater, 1, 2, 3}, after = {12};
    Bytes stream = Frame(later), f = Frame(after);
    stream.insert(stream.end(), f.begin(), f.end());
    SendAll(fd, stream);
    Bytes expected = ExpectedReply(later), r = ExpectedReply(after);
    expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(Receive(fd, expected.size()), expected);
    EXPECT_EQ(server.Core().laterLeft, 0);
    EXPECT_EQ(server.Core().calls, 3 + 2);
    close(fd);
    server.ExpectServing();
}

TEST(AgentSocketServer, HalfClosedClientStillGetsItsReplies) {
    RunningServer server;
    int fd = Connect(server.Path());
    ASSERT_GE(fd, 0);
    Bytes payload = {11};
    SendAll(fd, Frame(payload));
    SendAll(fd, Frame(payload));
    shutdown(fd, SHUT_WR);
    Bytes one = ExpectedReply(payload);
    EXPECT_EQ(Receive(fd, 2 * one.size()).size(), 2 * one.size());
    EXPECT_TRUE(ServerClosed(fd));
    close(fd);
}

TEST(AgentSocketServer, ClientVanishingMidRequestIsForgotten) {
    RunningServer server;
    for (size_t cut : {1, 3, 4, 7}) {
        int fd = Connect(server.Path());
        ASSERT_GE(fd, 0);
        Bytes request = Frame({13, 1, 2, 3, 4, 5});
        SendAll(fd, Bytes(request.begin(), request.begin() + cut));
        close(fd);
    }
    server.ExpectServing();
    EXPECT_EQ(server.Core().calls, 1);
}

TEST(AgentSocketServer, SocketIsPrivateAndRemovedOnClose) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/agent.sock";
    FakeCore core;
    {
        CAgentSocketServer server(FakeAnswer, &core);
        CString message;
        mode_t old = umask(0);  // a permissive umask must not leak into the socket's mode
        ASSERT_NE(server.Listen(path.c_str(), message), 0) << message.GetString();
        umask(old);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    rmdir(dir.c_str());
}

TEST(AgentSocketServer, ListenRefusesWhatIsNotAStaleSocket) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/agent.sock";
    FakeCore core;
    CString message;

    // A regular file stays as it was.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
    {
        CAgentSocketServer server(FakeAnswer, &core);
        EXPECT_EQ(server.Listen(path.c_str(), message), 0);
        EXPECT_NE(std::string(message.GetString()).find("not a socket"), std::string::npos) << message.GetString();
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 7);
    unlink(path.c_str());

    // A directory, too.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    {
        CAgentSocketServer server(FakeAnswer, &core);
        EXPECT_EQ(server.Listen(path.c_str(), message), 0);
    }
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(path.c_str());

    // A live agent keeps its socket; once it is gone, its socket is stale and
    // is replaced.
    {
        CAgentSocketServer live(FakeAnswer, &core);
        ASSERT_NE(live.Listen(path.c_str(), message), 0) << message.GetString();
        {
            CAgentSocketServer second(FakeAnswer, &core);
            EXPECT_EQ(second.Listen(path.c_str(), message), 0);
            EXPECT_NE(std::string(message.GetString()).find("already"), std::string::npos) << message.GetString();
        }
        int fd = Connect(path);  // the refused second server left the socket alone
        EXPECT_GE(fd, 0);
        close(fd);
    }
    // Leave a socket behind the way a crashed agent would.
    int orphan = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(orphan, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    close(orphan);
    {
        CAgentSocketServer server(FakeAnswer, &core);
        EXPECT_NE(server.Listen(path.c_str(), message), 0) << message.GetString();
        int fd = Connect(path);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    // Too long for a socket address.
    {
        CAgentSocketServer server(FakeAnswer, &core);
        std::string longPath = dir + "/" + std::string(200, 'x');
        EXPECT_EQ(server.Listen(longPath.c_str(), message), 0);
    }
    rmdir(dir.c_str());
}

TEST(AgentSocketServer, CloseLeavesAReplacedSocketFileAlone) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/agent.sock";
    FakeCore core;
    CString message;
    {
        CAgentSocketServer server(FakeAnswer, &core);
        ASSERT_NE(server.Listen(path.c_str(), message), 0) << message.GetString();
        // Someone else took the name meanwhile.
        ASSERT_EQ(unlink(path.c_str()), 0);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A request put off with a wake descriptor is asked again as soon as that
// is readable, long before its wait; meanwhile other clients are served and
// the connection's next request waits behind it.
TEST(AgentSocketServer, APutOffRequestIsAskedAgainWhenItsDescriptorWakes) {
    RunningServer server;
    const int waiting = Connect(server.Path());
    ASSERT_GE(waiting, 0);
    const Bytes wake = {kTypeWake, 1};
    const Bytes next = {11, 2};
    Bytes both = Frame(wake);
    const Bytes f = Frame(next);
    both.insert(both.end(), f.begin(), f.end());
    SendAll(waiting, both);
    for (int i = 0; i < 200 && server.Core().wakeAsks == 0; ++i) usleep(10000);
    ASSERT_EQ(server.Core().wakeAsks, 1);
    server.ExpectServing();
    struct pollfd p = {waiting, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "answered before it woke";
    const auto woken = std::chrono::steady_clock::now();
    ASSERT_EQ(write(server.Core().wakePipe[1], "x", 1), 1);
    EXPECT_EQ(Receive(waiting, ExpectedReply(wake).size()), ExpectedReply(wake));
    EXPECT_EQ(Receive(waiting, ExpectedReply(next).size()), ExpectedReply(next));
    EXPECT_LT(std::chrono::steady_clock::now() - woken, std::chrono::seconds(10));
    EXPECT_EQ(server.Core().wakeAsks, 1);
    close(waiting);
}

// A client that hangs up while its request is put off is closed at once,
// and the closed hook hears of that connection; its request is not asked
// again.
TEST(AgentSocketServer, AClientGoneWhileItsRequestWaitsIsClosedAndTold) {
    RunningServer server;
    const int waiting = Connect(server.Path());
    ASSERT_GE(waiting, 0);
    SendAll(waiting, Frame({kTypeWake}));
    for (int i = 0; i < 200 && server.Core().wakeAsks == 0; ++i) usleep(10000);
    ASSERT_EQ(server.Core().wakeAsks, 1);
    const int callsBefore = server.Core().calls;
    close(waiting);
    for (int i = 0; i < 500 && server.Core().closed == 0; ++i) usleep(10000);
    EXPECT_EQ(server.Core().closed, 1);
    EXPECT_EQ(server.Core().lastClosed, server.Core().lastAsked);
    EXPECT_EQ(server.Core().calls, callsBefore);
    server.ExpectServing();
}

}  // namespace
