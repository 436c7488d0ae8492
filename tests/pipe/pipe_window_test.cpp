// The Windows OpenSSH agent pipe: the refusals Wine cannot show, as pure
// functions of what the system reported (Wine enforces no pipe DACL,
// ignores FILE_FLAG_FIRST_PIPE_INSTANCE and lets ImpersonateNamedPipeClient
// yield the server's own token), the pipe's name rule, and the pipe on a
// real agent thread and window: a request waiting in the notification step
// when the agent window goes away ends without an answer, the agent thread
// ends cleanly and the pipe is gone; each request passes the notification
// step once, whether it came in pieces or with others; the requests of
// clients that hung up before their turn never reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/win/win32.h"

#include <sddl.h>

#include "tests/support/windows/agent_thread_host.h"
#include "channel/framed_connection.h"
#include "transport/pageant_thread.h"
#include "pipe/pipe_name.h"
#include "pipe/pipe_security.h"

namespace {

// --- the rules, as pure functions ---------------------------------------------

TEST(PipeRules, NameIsABareNameOfBoundedLength) {
    const std::string longest(256 - 9, 'n');  // \\.\pipe\ is 9 characters
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"openssh-ssh-agent", true},
        {"my agent (2)", true},
        {"a/b", true},  // the pipe file system takes slashes in a name
        {longest, true},
        {longest + "n", false},
        {"", false},
        {"\\\\.\\pipe\\openssh-ssh-agent", false},
        {"sub\\name", false},
        {std::string("tab\there"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidPipeName(c.name.c_str()), c.valid) << c.name;
    EXPECT_FALSE(IsValidPipeName(nullptr));
    EXPECT_STREQ(PipePath("openssh-ssh-agent").GetString(), "\\\\.\\pipe\\openssh-ssh-agent");
    EXPECT_EQ(PipePath(longest.c_str()).GetLength(), 256);
}

// A SID from its text (LocalFree'd by the wrapper).
LocalMemory Sid(const char* text) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    return LocalMemory(sid);
}

TEST(PipeRules, DaclGrantsTheUserAlone) {
    LocalMemory user = Sid("S-1-5-21-1004336348-1177238915-682003330-1001");
    EXPECT_STREQ(PipeSecurityDescriptorText(user.Get()).GetString(),
                 "D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)");
    EXPECT_TRUE(PipeSecurityDescriptorText(nullptr).IsEmpty());
    unsigned char notASid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(PipeSecurityDescriptorText(notASid).IsEmpty());
    // The descriptor the system makes of it: protected, one allow entry.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(PipeSecurityDescriptorText(user.Get()),
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    LocalMemory held(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    EXPECT_EQ(dacl->AceCount, 1);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
}

TEST(PipeRules, OnlyTheAgentUserIsServed) {
    LocalMemory agent = Sid("S-1-5-21-1004336348-1177238915-682003330-1001");
    LocalMemory same = Sid("S-1-5-21-1004336348-1177238915-682003330-1001");
    LocalMemory other = Sid("S-1-5-21-1004336348-1177238915-682003330-1002");
    LocalMemory system = Sid("S-1-5-18");
    LocalMemory everyone = Sid("S-1-1-0");
    unsigned char notASid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(IsAgentUser(same.Get(), agent.Get()));
    EXPECT_FALSE(IsAgentUser(other.Get(), agent.Get()));
    EXPECT_FALSE(IsAgentUser(system.Get(), agent.Get()));
    EXPECT_FALSE(IsAgentUser(everyone.Get(), agent.Get()));
    EXPECT_FALSE(IsAgentUser(nullptr, agent.Get()));
    EXPECT_FALSE(IsAgentUser(same.Get(), nullptr));
    EXPECT_FALSE(IsAgentUser(notASid, agent.Get()));
    // This process's own token user, as a client of its own would show.
    SidCopy mine = GetUserSid();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(IsAgentUser(mine.Get(), mine.Get()));
    EXPECT_FALSE(IsAgentUser(other.Get(), mine.Get()));
}

TEST(PipeRules, NameTakenFromTheProbeAndTheFirstInstance) {
    struct Case {
        BOOL waited;
        DWORD error;
        bool served;
    } probes[] = {
        {TRUE, 0, true},                       // an instance of another program waits
        {FALSE, ERROR_SEM_TIMEOUT, true},      // all of its instances are busy
        {FALSE, ERROR_ACCESS_DENIED, true},    // one we may not even probe
        {FALSE, ERROR_FILE_NOT_FOUND, false},  // nobody serves the name
        {FALSE, ERROR_PATH_NOT_FOUND, false},
    };
    for (const Case& c : probes) EXPECT_EQ(PipeNameIsServed(c.waited, c.error), c.served) << c.error;
    EXPECT_TRUE(FirstInstanceRefusedAsTaken(ERROR_ACCESS_DENIED));  // FILE_FLAG_FIRST_PIPE_INSTANCE refused
    EXPECT_TRUE(FirstInstanceRefusedAsTaken(ERROR_PIPE_BUSY));
    EXPECT_FALSE(FirstInstanceRefusedAsTaken(ERROR_INVALID_NAME));
    EXPECT_FALSE(FirstInstanceRefusedAsTaken(ERROR_NOT_ENOUGH_MEMORY));
    std::string text = PipeNameTakenText("\\\\.\\pipe\\openssh-ssh-agent").GetString();
    EXPECT_NE(text.find("\\\\.\\pipe\\openssh-ssh-agent"), std::string::npos);
    EXPECT_NE(text.find("\"OpenSSH Authentication Agent\" service"), std::string::npos);
}

// The check a connection makes on its first request, on a real pipe: under
// Wine the token read is this process's own (see above), so it passes.
TEST(PipeRules, ClientUserOfARealPipe) {
    std::string path = "\\\\.\\pipe\\keyferry-rules-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    bool revertFailed = true;
    HANDLE client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    char byte = 1;
    ASSERT_TRUE(WriteFile(client, &byte, 1, &done, nullptr));
    ASSERT_TRUE(ReadFile(server, &byte, 1, &done, nullptr));
    SidCopy user = ReadPipeClientUser(server, revertFailed);
    EXPECT_FALSE(revertFailed);
    ASSERT_TRUE(user);
    SidCopy mine = GetUserSid();
    EXPECT_TRUE(IsAgentUser(user.Get(), mine.Get()));
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "still impersonating";
    CloseHandle(client);
    CloseHandle(server);
}

// --- the pipe on an agent thread ------------------------------------------------

std::string TestPipeName(const char* what) { return std::string("keyferry-") + what + "-" + std::to_string(GetCurrentProcessId()); }

HANDLE OpenPipe(const std::string& name) {
    std::string path = "\\\\.\\pipe\\" + name;
    for (int i = 0; i < 200; ++i) {
        HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        Sleep(25);
    }
    return INVALID_HANDLE_VALUE;
}

// Bytes read until count or the end: what the agent sent.
std::string ReadUpTo(HANDLE pipe, size_t count) {
    std::string out;
    char buffer[512];
    while (out.size() < count) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, static_cast<DWORD>(std::min(sizeof buffer, count - out.size())), &got, nullptr) ||
            got == 0)
            break;
        out.append(buffer, got);
    }
    return out;
}

const std::string kList("\0\0\0\1\x0b", 5);
const std::string kEmptyList("\0\0\0\5\x0c\0\0\0\0", 9);

TEST(PipeWindowGone, DuringTheNotificationStep) {
    AgentThreadHost host;
    std::string name = TestPipeName("window-gone");
    host.values = {{"Keyferry_PipeEnable", "1"}, {"Keyferry_PipeName", name}, {"Keyferry_BalloonReq", "0"},
                   {"Keyferry_BalloonInfo", "0"}};
    AgentThreadHostWindow hostWindow(host);
    ASSERT_NE(g_hostMainWindow, nullptr);

    CPageantThread thread{kHostAgentWindowHooks};
    host.agentThread = &thread;
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE pipe = OpenPipe(name);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string answered = "unset";
    std::thread client([&] {
        DWORD written = 0;
        answered = WriteFile(pipe, kList.data(), 5, &written, nullptr) ? ReadUpTo(pipe, 9) : "write failed";
    });
    HANDLE agent = thread.ThreadHandle();
    AgentThreadHostWindow::ServeUntilEnded(agent, 20000);
    client.join();
    CloseHandle(pipe);

    EXPECT_EQ(WaitForSingleObject(agent, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the agent thread still runs";
    DWORD code = 99;
    GetExitCodeThread(agent, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(host.unlockCommands.load(), 1);
    EXPECT_TRUE(host.stoppedInTime.load()) << "the stop waited out its time";
    // The stop refuses the waiting request; the connection may end before
    // the refusal is written.
    const std::string failure(reinterpret_cast<const char*>(kAgentFailureReply), sizeof kAgentFailureReply);
    EXPECT_TRUE(answered.empty() || answered == failure) << "the request was answered";
    std::string path = "\\\\.\\pipe\\" + name;
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << "the pipe is still served";
    EXPECT_EQ(FindWindowA("Pageant", "Pageant"), nullptr);
    if (WaitForSingleObject(agent, 0) != WAIT_OBJECT_0 && !thread.CloseAndWait()) thread.Terminate();
    EXPECT_EQ(host.live, 0);
}

TEST(PipeRequests, EachRequestPassesTheNotificationStepOnce) {
    AgentThreadHost host;
    host.databaseOpen = TRUE;
    std::string name = TestPipeName("notify");
    host.values = {{"Keyferry_PipeEnable", "1"}, {"Keyferry_PipeName", name}, {"Keyferry_BalloonReq", "0"},
                   {"Keyferry_BalloonInfo", "0"}};
    g_hostApi = &host;
    {
        CPageantThread thread{kHostAgentWindowHooks};
        ASSERT_TRUE(thread.CreateThread());
        ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
        HANDLE pipe = OpenPipe(name);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        struct Case {
            const char* what;
            std::vector<std::string> writes;
            int requests;
        } cases[] = {
            {"one request", {kList}, 1},
            {"three in one write", {kList + kList + kList}, 3},
            {"one in three writes", {kList.substr(0, 2), kList.substr(2, 2), kList.substr(4)}, 1},
            {"two and the head of a third, then its rest", {kList + kList + kList.substr(0, 3), kList.substr(3)}, 3},
        };
        for (const Case& c : cases) {
            const int before = host.openQueries.load();
            for (size_t i = 0; i < c.writes.size(); ++i) {
                if (i) Sleep(200);
                DWORD written = 0;
                ASSERT_TRUE(WriteFile(pipe, c.writes[i].data(), static_cast<DWORD>(c.writes[i].size()), &written,
                                      nullptr))
                    << c.what;
            }
            std::string expected;
            for (int i = 0; i < c.requests; ++i) expected += kEmptyList;
            EXPECT_EQ(ReadUpTo(pipe, expected.size()), expected) << c.what;
            EXPECT_EQ(host.openQueries.load() - before, c.requests) << c.what;
        }
        CloseHandle(pipe);
        EXPECT_NE(thread.CloseAndWait(), 0);
    }
    g_hostApi = nullptr;
    EXPECT_EQ(host.live, 0);
}

// A host whose notification step holds the agent thread on the first
// question until the test lets it go.
class HeldHost : public AgentThreadHost {
public:
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override {
        if (++openQueries == 1) {
            SetEvent(held.get());
            WaitForSingleObject(release.get(), 20000);
        }
        return TRUE;
    }
    struct EventCloser {
        void operator()(void* event) const { CloseHandle(event); }
    };
    std::unique_ptr<void, EventCloser> held{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::unique_ptr<void, EventCloser> release{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

TEST(PipeRequests, ClientsThatHangUpBeforeTheirTurnAreNotServed) {
    HeldHost host;
    std::string name = TestPipeName("gone");
    host.values = {{"Keyferry_PipeEnable", "1"}, {"Keyferry_PipeName", name}, {"Keyferry_BalloonReq", "0"},
                   {"Keyferry_BalloonInfo", "0"}};
    g_hostApi = &host;
    {
        CPageantThread thread{kHostAgentWindowHooks};
        ASSERT_TRUE(thread.CreateThread());
        ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
        // The first client's request holds the agent thread in the
        // notification step.
        HANDLE first = OpenPipe(name);
        EXPECT_NE(first, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(first, kList.data(), 5, &written, nullptr));
        EXPECT_EQ(WaitForSingleObject(host.held.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        // Meanwhile 50 clients ask and hang up: more than go to the agent
        // thread at once, so that some wait their turn and some are out.
        for (int i = 0; i < 50; ++i) {
            HANDLE gone = OpenPipe(name);
            EXPECT_NE(gone, INVALID_HANDLE_VALUE) << i;
            EXPECT_TRUE(WriteFile(gone, kList.data(), 5, &written, nullptr)) << i;
            CloseHandle(gone);
        }
        Sleep(500);
        SetEvent(host.release.get());
        EXPECT_EQ(ReadUpTo(first, kEmptyList.size()), kEmptyList);
        CloseHandle(first);
        // A client after them is answered, and only it and the first asked.
        HANDLE last = OpenPipe(name);
        EXPECT_NE(last, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(WriteFile(last, kList.data(), 5, &written, nullptr));
        EXPECT_EQ(ReadUpTo(last, kEmptyList.size()), kEmptyList);
        CloseHandle(last);
        EXPECT_EQ(host.openQueries.load(), 2) << "requests of clients gone passed the notification step";
        EXPECT_NE(thread.CloseAndWait(), 0);
    }
    g_hostApi = nullptr;
    EXPECT_EQ(host.live, 0);
}

}  // namespace
