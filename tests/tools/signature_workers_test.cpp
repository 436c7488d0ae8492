// Signatures on worker threads: the core signs outside its lock, and
// keyferry-agent's front end hands RSA-like signatures to its workers. A
// stand-in key algorithm whose signature waits at a gate until the test
// opens it shows, without any timing, that signatures run at once, that
// the loop serves other requests meanwhile, and what locking, removal,
// lifetimes, hang-ups and shutdown do to a signature in flight.
#include "tools/keyferry-agent/signature_workers.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_core.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"
#include "tests/support/wire_bytes.h"
#include "tests/tools/unix_test_client.h"
#include "tools/keyferry-agent/agent_front_end.h"
#include "tools/keyferry-agent/agent_socket_server.h"

namespace {

// Long enough for any machine, short enough that a broken build fails
// instead of hanging: how long a wait for the gate's state may take.
constexpr auto kBound = std::chrono::seconds(20);

// The gate: a "gated" key's signature enters, counts itself and waits
// until the gate opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;  // signatures waiting at the gate now
    int most = 0;    // the most that waited at once
    int passed = 0;  // signatures that went through
    bool open = false;
} g_gate;
std::atomic<int> g_liveKeys{0};

void ResetGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.inside = g_gate.most = g_gate.passed = 0;
    g_gate.open = false;
}

bool WaitInside(int count) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    return g_gate.changed.wait_for(lock, kBound, [count] { return g_gate.inside >= count; });
}

void OpenGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
}

int Passed() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    return g_gate.passed;
}

struct GatedKey {
    std::string payload;  // "gated" keys wait at the gate; others sign at once
};

const char kGatedName[] = "gated-test@keyferry";

unsigned char* ToBlock(const Bytes& bytes, int* length) {
    unsigned char* block = static_cast<unsigned char*>(AllocArray(uint32_t(bytes.size()), 1));
    memcpy(block, bytes.data(), bytes.size());
    *length = int(bytes.size());
    return block;
}

Bytes GatedBlob(const std::string& payload) { return Cat({Str(std::string(kGatedName)), Str(payload)}); }
Bytes GatedSignature(const Bytes& data, const std::string& payload) {
    return Cat({Str(std::string("gated-sig")), Str(data), Str(payload)});
}

void FreeGated(void* key) {
    --g_liveKeys;
    delete static_cast<GatedKey*>(key);
}

unsigned char* GatedPublicBlob(void* key, int* length) {
    return ToBlock(GatedBlob(static_cast<GatedKey*>(key)->payload), length);
}

void* GatedFromFields(WireCursor* cursor) {
    int32_t length = 0;
    if (cursor->remaining < 4) return nullptr;
    const unsigned char* p = cursor->position;
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (n > uint32_t(cursor->remaining - 4)) return nullptr;
    length = int32_t(n);
    GatedKey* key = new GatedKey{std::string(reinterpret_cast<const char*>(p + 4), size_t(length))};
    cursor->position += 4 + length;
    cursor->remaining -= 4 + length;
    ++g_liveKeys;
    return key;
}

unsigned char* GatedSign(void* key, const unsigned char* data, int dataLength, SignatureHash, int* length) {
    const GatedKey* k = static_cast<GatedKey*>(key);
    if (k->payload == "gated") {
        std::unique_lock<std::mutex> lock(g_gate.mutex);
        ++g_gate.inside;
        if (g_gate.inside > g_gate.most) g_gate.most = g_gate.inside;
        g_gate.changed.notify_all();
        g_gate.changed.wait_for(lock, kBound, [] { return g_gate.open; });
        --g_gate.inside;
        ++g_gate.passed;
    }
    return ToBlock(GatedSignature(Bytes(data, data + dataLength), k->payload), length);
}

const KeyAlgorithm kGated = {nullptr, FreeGated, nullptr, GatedPublicBlob, nullptr, nullptr, GatedFromFields,
                             nullptr, nullptr, nullptr, nullptr, GatedSign, kGatedName, "gated"};
const KeyAlgorithm* const kGatedList[] = {&kGated, nullptr};

void AddKey(const std::string& payload) {
    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = &kGated;
    key->keyData = new GatedKey{payload};
    ++g_liveKeys;
    key->comment = static_cast<char*>(AllocArray(uint32_t(payload.size() + 1), 1));
    memcpy(key->comment, payload.c_str(), payload.size() + 1);
    CAgentCore* core = GetAgentCore();
    CSingleLock lock(core->m_lock);
    ASSERT_EQ(core->AddSsh2Key(key), kKeyAdded);
}

Bytes SignRequest(const std::string& payload, const std::string& data) {
    return Frame(13, Cat({Str(GatedBlob(payload)), Str(data), U32(0)}));
}
Bytes SignReply(const std::string& payload, const std::string& data) {
    return Frame(14, Str(GatedSignature(Bytes(data.begin(), data.end()), payload)));
}
const Bytes kListRequest = Frame(11, {});

Bytes CoreAnswer(const Bytes& request) {
    Bytes buffer(8192, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    const int length = GetAgentCore()->AnswerRequest(buffer.data(), int(buffer.size()));
    return length > 0 ? Bytes(buffer.begin(), buffer.begin() + length) : Bytes();
}

// The number of keys in an identity-list reply.
uint32_t ListedKeys(const Bytes& reply) {
    if (reply.size() < 9 || reply[4] != 12) return 0xffffffff;
    return (uint32_t(reply[5]) << 24) | (uint32_t(reply[6]) << 16) | (uint32_t(reply[7]) << 8) | reply[8];
}

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGate();
        CoreAnswer(Frame(19, {}));
    }
    void TearDown() override {
        OpenGate();
        CoreAnswer(Frame(19, {}));
        EXPECT_EQ(g_liveKeys.load(), 0);
    }
};

TEST_F(CoreFixture, SignaturesOfTwoThreadsRunAtOnceAndTheStoreAnswersMeanwhile) {
    AddKey("gated");
    Bytes replies[2];
    std::thread a([&] { replies[0] = CoreAnswer(SignRequest("gated", "one")); });
    std::thread b([&] { replies[1] = CoreAnswer(SignRequest("gated", "two")); });
    // Both wait inside their signature at once: neither holds the store.
    EXPECT_TRUE(WaitInside(2));
    EXPECT_EQ(ListedKeys(CoreAnswer(kListRequest)), 1u);
    OpenGate();
    a.join();
    b.join();
    EXPECT_EQ(replies[0], SignReply("gated", "one"));
    EXPECT_EQ(replies[1], SignReply("gated", "two"));
}

TEST_F(CoreFixture, AKeyRemovedWhileItSignsFinishesTheSignatureAndGoesAfter) {
    AddKey("gated");
    Bytes reply;
    std::thread a([&] { reply = CoreAnswer(SignRequest("gated", "one")); });
    ASSERT_TRUE(WaitInside(1));
    EXPECT_EQ(CoreAnswer(Frame(18, Str(GatedBlob("gated")))), kSuccess);
    EXPECT_EQ(ListedKeys(CoreAnswer(kListRequest)), 0u);
    EXPECT_EQ(g_liveKeys.load(), 1);  // still signing
    EXPECT_EQ(CoreAnswer(SignRequest("gated", "two")), kFailure);  // gone for new requests
    OpenGate();
    a.join();
    EXPECT_EQ(reply, SignReply("gated", "one"));
    EXPECT_EQ(g_liveKeys.load(), 0);  // destroyed by the signature's end
}

TEST_F(CoreFixture, RemoveAllWhileTwoSignLeavesEachKeyToItsLastSignature) {
    AddKey("gated");
    Bytes replies[2];
    std::thread a([&] { replies[0] = CoreAnswer(SignRequest("gated", "one")); });
    std::thread b([&] { replies[1] = CoreAnswer(SignRequest("gated", "two")); });
    ASSERT_TRUE(WaitInside(2));
    EXPECT_EQ(CoreAnswer(Frame(19, {})), kSuccess);
    EXPECT_EQ(g_liveKeys.load(), 1);
    OpenGate();
    a.join();
    b.join();
    EXPECT_EQ(replies[0], SignReply("gated", "one"));
    EXPECT_EQ(replies[1], SignReply("gated", "two"));
    EXPECT_EQ(g_liveKeys.load(), 0);
}

// --- keyferry-agent's front end and socket server, in this process.

// One framed reply; empty when the connection ends first.
Bytes ReceiveReply(int fd) {
    Bytes out;
    size_t want = 4;
    while (out.size() < want) {
        unsigned char chunk[4096];
        const size_t room = want - out.size() < sizeof chunk ? want - out.size() : sizeof chunk;
        const ssize_t got = recv(fd, chunk, room, 0);
        if (got <= 0) return {};
        out.insert(out.end(), chunk, chunk + got);
        if (out.size() == 4) want = 4 + ((size_t(out[0]) << 24) | (size_t(out[1]) << 16) | (size_t(out[2]) << 8) | out[3]);
    }
    return out;
}

bool NothingToRead(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

Bytes Ask(int fd, const Bytes& request) {
    SendAll(fd, request);
    return ReceiveReply(fd);
}

std::atomic<int> g_closed{0};

class AgentFixture : public ::testing::Test {
protected:
    AgentFixture() : m_server(CAgentFrontEnd::AnswerFunction, &m_frontEnd) {}

    void SetUp() override {
        ResetGate();
        CoreAnswer(Frame(19, {}));
        m_previousList = SetKeyAlgorithmListForTesting(kGatedList);
        m_frontEnd.StartWorkers(4);
        m_frontEnd.SetLoneSignerWindow(0);  // every signature to a worker
        ASSERT_EQ(m_frontEnd.WorkerCount(), 0);  // none before the first signature
        m_server.SetTickFunction(CAgentFrontEnd::TickFunction, &m_frontEnd);
        m_server.SetConnectionClosedFunction(Closed, &m_frontEnd);
        char pattern[] = "/tmp/kf-workers-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/agent.sock";
        CString message;
        ASSERT_TRUE(m_server.Listen(m_path.c_str(), message)) << message.GetString();
        m_loop = std::thread([this] {
            CString error;
            m_server.Run(error);
        });
    }

    void TearDown() override {
        OpenGate();
        StopLoop();
        for (int fd : m_fds) close(fd);
        rmdir(m_dir.c_str());
        SetKeyAlgorithmListForTesting(m_previousList);
        CoreAnswer(Frame(19, {}));
    }

    void StopLoop() {
        if (!m_loop.joinable()) return;
        m_server.Stop();
        m_loop.join();
        m_server.Close();
    }

    static void Closed(void* context, long long connection) {
        CAgentFrontEnd::ConnectionClosedFunction(context, connection);
        ++g_closed;
    }

    int Client() {
        const int fd = Connect(m_path);
        EXPECT_GE(fd, 0);
        m_fds.push_back(fd);
        return fd;
    }

    CAgentFrontEnd m_frontEnd;
    CAgentSocketServer m_server;
    std::thread m_loop;
    std::string m_dir, m_path;
    std::vector<int> m_fds;
    const KeyAlgorithm* const* m_previousList = nullptr;
};

TEST_F(AgentFixture, TwoClientsSignAtOnceAndPipelinedRepliesKeepTheirOrder) {
    AddKey("gated");
    AddKey("quick");
    const int a = Client(), b = Client(), c = Client();
    // a: a gated signature, then a list and a quick signature behind it.
    SendAll(a, Cat({SignRequest("gated", "a1"), kListRequest, SignRequest("quick", "a2")}));
    SendAll(b, SignRequest("gated", "b1"));
    // Both signatures wait at the gate at once, on two workers ...
    ASSERT_TRUE(WaitInside(2));
    EXPECT_EQ(m_frontEnd.WorkerCount(), 4);
    // ... while the loop answers another client, quick signature included.
    EXPECT_EQ(ListedKeys(Ask(c, kListRequest)), 2u);
    EXPECT_EQ(Ask(c, SignRequest("quick", "c1")), SignReply("quick", "c1"));
    // Nothing of a's comes before its first reply.
    EXPECT_TRUE(NothingToRead(a));
    OpenGate();
    EXPECT_EQ(ReceiveReply(a), SignReply("gated", "a1"));
    EXPECT_EQ(ListedKeys(ReceiveReply(a)), 2u);
    EXPECT_EQ(ReceiveReply(a), SignReply("quick", "a2"));
    EXPECT_EQ(ReceiveReply(b), SignReply("gated", "b1"));
}

TEST_F(AgentFixture, LockedWhileASignatureIsMadeTheRequestIsRefused) {
    AddKey("gated");
    const int a = Client(), c = Client();
    SendAll(a, SignRequest("gated", "a1"));
    ASSERT_TRUE(WaitInside(1));
    EXPECT_EQ(Ask(c, Frame(22, Str(std::string("pw")))), kSuccess);
    OpenGate();
    EXPECT_EQ(ReceiveReply(a), kFailure);
    EXPECT_EQ(Ask(a, SignRequest("gated", "a2")), kFailure);  // locked
    EXPECT_EQ(Ask(c, Frame(23, Str(std::string("pw")))), kSuccess);
    EXPECT_EQ(Ask(a, SignRequest("gated", "a3")), SignReply("gated", "a3"));
}

TEST_F(AgentFixture, RemoveAllWhileSignaturesAreMadeLetsThemFinish) {
    AddKey("gated");
    const int a = Client(), b = Client(), c = Client();
    SendAll(a, SignRequest("gated", "a1"));
    SendAll(b, SignRequest("gated", "b1"));
    ASSERT_TRUE(WaitInside(2));
    EXPECT_EQ(Ask(c, Frame(19, {})), kSuccess);
    EXPECT_EQ(ListedKeys(Ask(c, kListRequest)), 0u);
    EXPECT_EQ(Ask(c, SignRequest("gated", "c1")), kFailure);
    OpenGate();
    EXPECT_EQ(ReceiveReply(a), SignReply("gated", "a1"));
    EXPECT_EQ(ReceiveReply(b), SignReply("gated", "b1"));
    EXPECT_EQ(Ask(a, SignRequest("gated", "a2")), kFailure);
    EXPECT_EQ(g_liveKeys.load(), 0);
}

TEST_F(AgentFixture, AKeyWhoseLifetimeRunsOutWhileItSignsFinishesTheSignature) {
    const int a = Client(), c = Client();
    // Added through the agent with a lifetime of one second.
    const Bytes add = Frame(25, Cat({Str(std::string(kGatedName)), Str(std::string("gated")),
                                     Str(std::string("comment")), Bytes{1}, U32(1)}));
    ASSERT_EQ(Ask(c, add), kSuccess);
    SendAll(a, SignRequest("gated", "a1"));
    ASSERT_TRUE(WaitInside(1));
    // The loop removes it on time although its signature is not done.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ListedKeys(Ask(c, kListRequest)) == 0;
        if (!gone) usleep(50 * 1000);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(g_liveKeys.load(), 1);
    OpenGate();
    EXPECT_EQ(ReceiveReply(a), SignReply("gated", "a1"));
    EXPECT_EQ(Ask(a, SignRequest("gated", "a2")), kFailure);
    EXPECT_EQ(g_liveKeys.load(), 0);
}

TEST_F(AgentFixture, AClientGoneMidSignatureIsForgottenAndOthersAreServed) {
    AddKey("gated");
    const int c = Client();
    const int a = Connect(m_path);
    ASSERT_GE(a, 0);
    const int closedBefore = g_closed.load();
    SendAll(a, SignRequest("gated", "a1"));
    ASSERT_TRUE(WaitInside(1));
    close(a);
    // Told while its signature still waits at the gate.
    for (int i = 0; i < 400 && g_closed.load() == closedBefore; ++i) usleep(10 * 1000);
    EXPECT_EQ(g_closed.load(), closedBefore + 1);
    EXPECT_EQ(Passed(), 0);
    EXPECT_EQ(ListedKeys(Ask(c, kListRequest)), 1u);
    OpenGate();
    EXPECT_EQ(Ask(c, SignRequest("gated", "c1")), SignReply("gated", "c1"));
    StopLoop();
    EXPECT_EQ(m_frontEnd.SignaturesInFlight(), 0);  // the gone client's job was let go
}

TEST_F(AgentFixture, StoppingWithASignatureInFlightJoinsEveryWorker) {
    AddKey("gated");
    const int a = Client();
    SendAll(a, SignRequest("gated", "a1"));
    ASSERT_TRUE(WaitInside(1));
    StopLoop();  // every connection closed, its job abandoned
    EXPECT_TRUE(ReceiveReply(a).empty());
    std::thread opener([] {
        usleep(100 * 1000);
        OpenGate();
    });
    m_frontEnd.StartWorkers(1);  // the four workers joined: the gated one after its signature
    EXPECT_EQ(Passed(), 1);
    EXPECT_EQ(m_frontEnd.WorkerCount(), 0);
    opener.join();
}

TEST(SignatureWorkers, DefaultCountIsTheOnlineProcessorsWithinBounds) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int count = CSignatureWorkers::DefaultCount();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, CSignatureWorkers::kMaxDefaultWorkers);
    if (online >= 1 && online <= CSignatureWorkers::kMaxDefaultWorkers) {
        EXPECT_EQ(count, int(online));
    }
    CSignatureWorkers workers(3);
    EXPECT_EQ(workers.Count(), 3);
}

}  // namespace
