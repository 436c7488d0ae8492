// The plug-in's pieces linked into the test: the settings read at agent
// start or by the settings dialog and stored on its OK, the agent thread on
// its own, and the message boxes of the plug-in object, recorded through
// the message-box seam.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "plugin/agent_plugin.h"
#include "framework/win/event.h"
#include "tests/support/windows/fake_host.h"
#include "plugin/host_globals.h"
#include "framework/base/message_box.h"
#include "transport/pageant_thread.h"
#include "transport/pageant_window.h"
#include "plugin/request_notification.h"
#include "plugin/settings_store.h"

namespace {

class FakeHost : public FakeStaticHost {
public:
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID& classId, const GUID&, void** object) override {
        if (stallNextRequest.exchange(false)) {
            // The asking thread stays here until it is ended from outside.
            HANDLE self = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            stalledThread = self;
            WaitForSingleObject(m_never.Handle(), INFINITE);
        }
        classes.push_back(classId);
        *object = nullptr;
        if (!offerConfig) return kResultFail;
        *object = static_cast<HostConfig*>(new FakeConfig(&values, &live, &written));
        return kResultOk;
    }
    HWND STDMETHODCALLTYPE MainWindow() override { return mainWindow; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return 0; }

    bool offerConfig = true;
    std::vector<GUID> classes;
    std::map<std::string, std::string> written;  // what the plug-in stored
    HWND mainWindow = reinterpret_cast<HWND>(0x4242);
    // The next RequestObject never returns; stalledThread is the thread it holds.
    std::atomic<bool> stallNextRequest{false};
    std::atomic<HANDLE> stalledThread{nullptr};

private:
    CEvent m_never{FALSE, TRUE};
};

struct Box {
    void* owner;
    std::string text, caption;
    unsigned type;
};
std::vector<Box> g_boxes;

// While set, the next box delivers this menu command to this plug-in
// before it is closed, as a host would while the box's loop runs.
CAgentPlugin* g_commandDuringBox = nullptr;
uint32_t g_commandIdDuringBox = 0;

int RecordBox(void* owner, const char* text, const char* caption, unsigned type) {
    g_boxes.push_back({owner, text, caption, type});
    if (CAgentPlugin* plugin = g_commandDuringBox) {
        g_commandDuringBox = nullptr;
        plugin->HandleEvent(kEventMenuCommand, g_commandIdDuringBox, 0);
    }
    return kIdOk;
}

class PluginObject : public ::testing::Test {
protected:
    void SetUp() override {
        g_boxes.clear();
        g_hostApi = &host;
        m_previousHook = SetMessageBoxHook(RecordBox);
    }
    void TearDown() override {
        SetMessageBoxHook(m_previousHook);
        g_commandDuringBox = nullptr;
        g_hostApi = nullptr;
        g_hostMainWindow = nullptr;
        EXPECT_EQ(host.live, 0) << "a configuration object was not released";
    }
    // Gives the menu items the command ids 700, 701, 702 and switches the
    // agent off with "Enable Keyferry".
    static void SwitchOff(CAgentPlugin& plugin) {
        for (uint32_t i = 0; i < 3; ++i) plugin.m_menuItems[i].commandId = 700 + i;
        plugin.HandleEvent(kEventMenuCommand, 702, 0);
        ASSERT_EQ(plugin.m_agentEnabled, 0u);
    }
    static void ExpectNoResponseBox(const Box& box) {
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.text, "Pageant Thread has been started but thread did not respond for 5 seconds.");
        EXPECT_EQ(box.caption, "Fatal Error");
        EXPECT_EQ(box.type, kMbIconError | kMbOk);
    }
    // The thread held by stallNextRequest has ended with exit code 1.
    void ExpectStalledThreadEnded() {
        HANDLE stalled = host.stalledThread.exchange(nullptr);
        ASSERT_NE(stalled, nullptr);
        EXPECT_EQ(WaitForSingleObject(stalled, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(stalled, &code));
        EXPECT_EQ(code, 1u);
        CloseHandle(stalled);
    }

    FakeHost host;

private:
    MessageBoxHook m_previousHook = nullptr;
};

TEST_F(PluginObject, SettingsDefaultWithoutHostObjectOrKeys) {
    AgentSettings settings;
    settings.m_balloonReq = 9;
    settings.m_sockPath = "stale";
    g_hostApi = nullptr;
    LoadAgentSettings(settings);
    EXPECT_EQ(settings.m_balloonReq, 1);
    EXPECT_EQ(settings.m_balloonInfo, 1);
    EXPECT_EQ(settings.m_cygwinEnable, 0);
    EXPECT_EQ(settings.m_sockPath, "");

    g_hostApi = &host;
    host.offerConfig = false;
    settings.m_cygwinEnable = 7;
    LoadAgentSettings(settings);
    EXPECT_EQ(settings.m_cygwinEnable, 0);
    ASSERT_EQ(host.classes.size(), 1u);
    EXPECT_TRUE(SameGuid(host.classes[0], kClsidHostConfig));

    host.offerConfig = true;  // a store without the keys
    settings.m_pipeEnable = 1;
    settings.m_pipeName = "stale";
    LoadAgentSettings(settings);
    EXPECT_EQ(settings.m_balloonReq, 1);
    EXPECT_EQ(settings.m_balloonInfo, 1);
    EXPECT_EQ(settings.m_cygwinEnable, 0);
    EXPECT_EQ(settings.m_sockPath, "");
    EXPECT_EQ(settings.m_pipeEnable, 0);
    EXPECT_EQ(settings.m_pipeName, "openssh-ssh-agent");
    EXPECT_EQ(settings.m_confirmUse, 0);  // off by default
}

TEST_F(PluginObject, SettingsFromTheStore) {
    host.values = {{"Keyferry_BalloonReq", "0"}, {"Keyferry_BalloonInfo", "5"}, {"Keyferry_CygwinEnable", "1"},
                   {"Keyferry_SockPath", std::string(3000, 'p')}, {"Keyferry_PipeEnable", "1"},
                   {"Keyferry_PipeName", "keyferry-test"}, {"Keyferry_ConfirmUse", "1"}};
    AgentSettings settings;
    LoadAgentSettings(settings);
    EXPECT_EQ(settings.m_confirmUse, 1);
    EXPECT_EQ(settings.m_pipeEnable, 1);
    EXPECT_EQ(settings.m_pipeName, "keyferry-test");
    EXPECT_EQ(settings.m_balloonReq, 0);
    EXPECT_EQ(settings.m_balloonInfo, 5);  // nonzero is set
    EXPECT_EQ(settings.m_cygwinEnable, 1);
    EXPECT_EQ(settings.m_sockPath, std::string(kSockPathMaxLength, 'p'));
    for (const GUID& c : host.classes) EXPECT_TRUE(SameGuid(c, kClsidHostConfig));
}

// What the settings dialog stores on OK, as the store writes it.
TEST_F(PluginObject, StoreSettings) {
    using Store = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        AgentSettings settings;  // as the dialog's controls give them
        StoreSettingsResult result;
        const char* storedName;  // m_pipeName afterwards
        Store written;
    } cases[] = {
        {"all set, flags as 1", {5, 1, -1, "C:\\sock", 2, "keyferry-test", 7}, StoreSettingsResult::kStored,
         "keyferry-test",
         {{"Keyferry_BalloonReq", "1"}, {"Keyferry_BalloonInfo", "1"}, {"Keyferry_CygwinEnable", "1"},
          {"Keyferry_SockPath", "C:\\sock"}, {"Keyferry_PipeEnable", "1"}, {"Keyferry_PipeName", "keyferry-test"},
          {"Keyferry_ConfirmUse", "1"}}},
        {"empty path kept, empty name is the default", {0, 0, 0, "", 0, "", 0}, StoreSettingsResult::kStored,
         "openssh-ssh-agent",
         {{"Keyferry_BalloonReq", "0"}, {"Keyferry_BalloonInfo", "0"}, {"Keyferry_CygwinEnable", "0"},
          {"Keyferry_PipeEnable", "0"}, {"Keyferry_PipeName", "openssh-ssh-agent"}, {"Keyferry_ConfirmUse", "0"}}},
        {"not a bare name: nothing", {1, 1, 1, "p", 1, "\\\\.\\pipe\\x", 1}, StoreSettingsResult::kInvalidPipeName,
         "\\\\.\\pipe\\x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.written.clear();
        host.classes.clear();
        AgentSettings settings = c.settings;
        EXPECT_EQ(StoreAgentSettings(settings), c.result);
        EXPECT_EQ(settings.m_pipeName, c.storedName);
        EXPECT_EQ(host.written, c.written);
        // The name is checked before the store is asked for; writes go to the writable class.
        ASSERT_EQ(host.classes.size(), c.result == StoreSettingsResult::kStored ? 1u : 0u);
        if (!host.classes.empty()) {
            EXPECT_TRUE(SameGuid(host.classes[0], kClsidHostConfig));
        }
    }

    host.written.clear();
    host.offerConfig = false;
    AgentSettings settings;
    EXPECT_EQ(StoreAgentSettings(settings), StoreSettingsResult::kNoStore);
    g_hostApi = nullptr;
    EXPECT_EQ(StoreAgentSettings(settings), StoreSettingsResult::kNoStore);
    EXPECT_TRUE(host.written.empty());
}

// The dialog reads the read-only class and learns whether there was a store.
TEST_F(PluginObject, ReadSettingsFromAClass) {
    host.values = {{"Keyferry_CygwinEnable", "3"}, {"Keyferry_SockPath", "C:\\s"}};
    AgentSettings settings;
    EXPECT_TRUE(ReadAgentSettings(kClsidHostConfigReadOnly, settings));
    EXPECT_EQ(settings.m_cygwinEnable, 3);
    EXPECT_EQ(settings.m_sockPath, "C:\\s");
    EXPECT_EQ(settings.m_pipeName, "openssh-ssh-agent");
    ASSERT_EQ(host.classes.size(), 1u);
    EXPECT_TRUE(SameGuid(host.classes[0], kClsidHostConfigReadOnly));
    host.offerConfig = false;
    settings.m_sockPath = "stale";
    EXPECT_FALSE(ReadAgentSettings(kClsidHostConfigReadOnly, settings));
    EXPECT_EQ(settings.m_sockPath, "");
    EXPECT_EQ(settings.m_balloonReq, 1);
}

TEST_F(PluginObject, AgentThreadOnItsOwn) {
    CPageantThread idle{kHostAgentWindowHooks};
    EXPECT_EQ(idle.CloseAndWait(), 0) << "no window to close";
    EXPECT_EQ(idle.IsRunning(), 0);

    CPageantThread thread{kHostAgentWindowHooks};
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(thread.IsRunning(), 1);
    HWND window = FindWindowA("Pageant", "Pageant");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), thread.ThreadId());
    EXPECT_NE(thread.CloseAndWait(), 0);
    EXPECT_EQ(thread.IsRunning(), 0);
    EXPECT_FALSE(IsWindow(window));
    DWORD code = 99;
    GetExitCodeThread(thread.ThreadHandle(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(thread.CloseAndWait(), 0) << "closed twice";
}

// A thread that never gets as far as its window, busy all the while.
class StuckThread : public CPageantThread {
public:
    StuckThread() : CPageantThread(kHostAgentWindowHooks) {}
    BOOL InitInstance() override {
        m_running = 1;
        for (;;) spins.fetch_add(1);
    }
    std::atomic<unsigned> spins{0};
};

TEST_F(PluginObject, TerminateReturnsOnceTheThreadHasEnded) {
    for (int round = 0; round < 20; ++round) {
        StuckThread thread;
        ASSERT_TRUE(thread.CreateThread());
        while (thread.spins.load() == 0) Sleep(0);
        EXPECT_EQ(thread.CloseAndWait(), 0) << "no window yet";
        thread.Terminate();
        // The object is deleted right after Terminate: the thread must be gone by then.
        EXPECT_EQ(WaitForSingleObject(thread.ThreadHandle(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << round;
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread.ThreadHandle(), &code));
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(thread.IsRunning(), 0);
        unsigned after = thread.spins.load();
        Sleep(1);
        EXPECT_EQ(thread.spins.load(), after) << "still running after Terminate";
    }
}

// An agent thread that does not signal within 5 seconds (held in the host's
// configuration store): the error box, the thread ended with exit code 1,
// the agent off, and it can be switched on again. Also when the host
// delivers "Enable Keyferry" again while that box is open: the nested start
// replaces the stalled thread, and the outer start then stops whatever
// thread there is, so nothing is left running or held.
TEST_F(PluginObject, StartThatDoesNotRespondIsReportedAndStopped) {
    for (bool enableDuringBox : {false, true}) {
        SCOPED_TRACE(enableDuringBox ? "enabled again during the box" : "box only");
        CAgentPlugin plugin;
        SwitchOff(plugin);
        g_boxes.clear();
        host.stallNextRequest = true;
        if (enableDuringBox) {
            g_commandDuringBox = &plugin;
            g_commandIdDuringBox = 702;
        }
        plugin.HandleEvent(kEventMenuCommand, 702, 0);  // on again: the new thread stalls
        EXPECT_EQ(g_commandDuringBox, nullptr) << "no box was shown";
        ASSERT_EQ(g_boxes.size(), 1u);
        ExpectNoResponseBox(g_boxes[0]);
        EXPECT_EQ(plugin.m_agentThread, nullptr);
        EXPECT_EQ(plugin.m_agentEnabled, 0u);
        EXPECT_EQ(FindWindowA("Pageant", "Pageant"), nullptr);
        ExpectStalledThreadEnded();

        g_boxes.clear();
        plugin.HandleEvent(kEventMenuCommand, 702, 0);
        EXPECT_TRUE(g_boxes.empty());
        EXPECT_EQ(plugin.m_agentEnabled, 1u);
        EXPECT_NE(FindWindowA("Pageant", "Pageant"), nullptr);
    }
}

TEST_F(PluginObject, ReleaseAtZeroChangesNothing) {
    CAgentPlugin plugin;  // on the stack: Release at 0 must not delete it
    EXPECT_EQ(g_hostMainWindow, host.mainWindow);
    EXPECT_EQ(plugin.m_agentEnabled, 1u);
    plugin.m_refCount = 0;
    EXPECT_EQ(plugin.Release(), 0u);
    EXPECT_EQ(plugin.m_refCount, 0u);
    EXPECT_NE(FindWindowA("Pageant", "Pageant"), nullptr);
    EXPECT_TRUE(g_boxes.empty());
}

// Another agent's window: the warning box, the agent stays off, and the
// menu says so in its own box owned by the host's main window.
TEST_F(PluginObject, BesideAnotherAgent) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "Pageant";
    RegisterClassA(&wc);
    HWND foreign = CreateWindowExA(0, "Pageant", "Pageant", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(foreign, nullptr);
    {
        CAgentPlugin plugin;
        for (uint32_t i = 0; i < 3; ++i) plugin.m_menuItems[i].commandId = 900 + i;
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].owner, nullptr);
        EXPECT_EQ(g_boxes[0].text, "Pageant already running. Not enabling agent functionality");
        EXPECT_EQ(g_boxes[0].caption, "KeePass Keyferry plugin");
        EXPECT_EQ(g_boxes[0].type, kMbIconWarning | kMbOk);
        EXPECT_EQ(plugin.m_agentThread, nullptr);
        EXPECT_EQ(plugin.m_agentEnabled, 0u);

        g_boxes.clear();
        plugin.HandleEvent(kEventMenuCommand, 901, 0);  // "&Show Keys"
        plugin.HandleEvent(kEventMenuCommand, 12345, 0);  // anything but "Enable Keyferry"
        ASSERT_EQ(g_boxes.size(), 2u);
        for (const Box& box : g_boxes) {
            EXPECT_EQ(box.owner, host.mainWindow);
            EXPECT_EQ(box.text, "Agent functionality not enabled");
            EXPECT_EQ(box.caption, "Keyferry plugin");
            EXPECT_EQ(box.type, kMbIconInformation | kMbOk);
        }
        g_boxes.clear();
        plugin.HandleEvent(kEventMenuCommand, 902, 0);  // tries again, warns again
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].caption, "KeePass Keyferry plugin");
        EXPECT_EQ(plugin.m_agentEnabled, 0u);
        EXPECT_EQ(plugin.StopAgentThread(), 0) << "no thread to stop";

        DestroyWindow(foreign);
        g_boxes.clear();
        plugin.HandleEvent(kEventMenuCommand, 902, 0);
        EXPECT_TRUE(g_boxes.empty());
        EXPECT_EQ(plugin.m_agentEnabled, 1u);
        ASSERT_NE(plugin.m_agentThread, nullptr);
        EXPECT_EQ(plugin.m_agentThread->IsRunning(), 1);
        EXPECT_EQ(plugin.StopAgentThread(), 1);
        EXPECT_EQ(plugin.m_agentThread, nullptr);
        EXPECT_EQ(plugin.m_agentEnabled, 0u);
    }
    UnregisterClassA("Pageant", wc.hInstance);
}

}  // namespace
