// The request-notification step against a host window of the test's own: a
// window on a thread of its own with tray icon 157, answering the unlock
// command, while the test thread plays the agent thread. Balloon clicks and
// time-outs are delivered to the host window as the shell would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "event.h"
#include "fake_host.h"
#include "host_globals.h"
#include "pageant_window.h"
#include "request_notification.h"
#include "tray_balloon.h"
#include <shellapi.h>

namespace {

// Private message that neither the agent nor the tray uses here. The Shell class sends it to show
// that ordinary messages still get through to the host's own procedure while another procedure
// stands in front of it.
constexpr UINT kProbeMessage = WM_APP + 7;
// Must differ from 0, because probeAnswer starts at 0 and DefWindowProcA returns 0 for a message
// it does not know. Only a message that really reached HostWindow::Proc can yield 42.
constexpr LRESULT kProbeAnswer = 42;

class FakeHost : public FakeStaticHost {
public:
    // Fails every request and nulls the out pointer, so a caller never reads an uninitialized one.
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID&, const GUID&, void** object) override {
        *object = nullptr;
        return kResultFail;
    }
    HWND STDMETHODCALLTYPE MainWindow() override { return window; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return open.load(); }

    HWND window = nullptr;
    // Written by the host's window thread when an unlock succeeds and by the test thread between
    // cases, hence atomic.
    std::atomic<BOOL> open{0};
};

// One instance shared by all tests, so the open state left by one case must be reset before the
// next.
FakeHost g_host;

// The host's main window, on its own thread, with or without its tray icon.
class HostWindow {
public:
    // Returns once Run has signalled m_ready, so the test can read window and iconAdded without
    // further locking.
    explicit HostWindow(bool withIcon) : m_withIcon(withIcon) {
        m_thread = std::thread([this] { Run(); });
        m_ready.Wait(10000);
    }
    // The close is posted because only the thread that created a window may destroy it. WM_CLOSE
    // leads to DestroyWindow, then WM_DESTROY and PostQuitMessage, which ends the loop in Run and
    // lets the join return.
    ~HostWindow() {
        PostMessageA(window, WM_CLOSE, 0, 0);
        m_thread.join();
    }

    HWND window = nullptr;
    bool iconAdded = false;
    // How the unlock command answers: the database is open afterwards or not.
    std::atomic<bool> unlockOpens{false};
    std::atomic<int> unlockCommands{0};
    // The foreground window at the moment the command arrived. It has to be sampled inside the
    // handler, since the foreground may already have been handed back by the time the test looks.
    std::atomic<HWND> foregroundAtUnlock{nullptr};

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Null for messages that arrive during CreateWindowExA, because Run stores the pointer
        // only afterwards; the check below covers that time.
        HostWindow* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self && message == WM_COMMAND && LOWORD(wParam) == kHostUnlockCommand) {
            ++self->unlockCommands;
            self->foregroundAtUnlock = GetForegroundWindow();
            if (self->unlockOpens) g_host.open = 1;
            return 0;
        }
        if (message == kProbeMessage) return kProbeAnswer;
        if (message == kHostTrayCallbackMessage) return 0;
        if (message == WM_CLOSE) {
            DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcA(window, message, wParam, lParam);
    }

    void Run() {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "NotifyTestHost";
        // Each HostWindow registers the same class again. Later calls fail because the class
        // already exists, and the window is then created from the first registration, so the
        // result is not checked.
        RegisterClassA(&wc);
        window = CreateWindowExA(0, wc.lpszClassName, "notify test host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                 nullptr, nullptr, wc.hInstance, nullptr);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // Shown without activation, so showing the window does not by itself make it the
        // foreground window.
        ShowWindow(window, SW_SHOWNOACTIVATE);
        NOTIFYICONDATAA icon = {};
        icon.cbSize = sizeof icon;
        icon.hWnd = window;
        icon.uID = kHostTrayIconId;
        icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        icon.uCallbackMessage = kHostTrayCallbackMessage;
        icon.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
        std::strcpy(icon.szTip, "notify test");
        if (m_withIcon) iconAdded = Shell_NotifyIconA(NIM_ADD, &icon) != 0;
        // Signalled last, after window and iconAdded have their final values.
        m_ready.SetEvent();
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        if (iconAdded) Shell_NotifyIconA(NIM_DELETE, &icon);
    }

    bool m_withIcon;
    std::thread m_thread;
    CEvent m_ready;
};

// Acts as the shell once TrayBalloonWndProc stands in front of the host
// window: checks that other messages still reach the host's procedure, then
// reports the balloon event. Records whether it saw the procedure at all.
class Shell {
public:
    // Starts polling before the test thread enters NotifyRequest, which keeps that thread busy
    // until an outcome is known. An event of 0 means probe only and report nothing.
    Shell(HWND window, LPARAM event) {
        m_thread = std::thread([this, window, event] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!m_stop && std::chrono::steady_clock::now() < until) {
                // Read with the A call to match the class registered through RegisterClassA. A
                // call of the other character set may return a conversion handle instead of the
                // procedure's address, and the comparison would fail.
                if (GetWindowLongPtrA(window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc)) {
                    sawProcedure = true;
                    // Sent, not posted, so the answer is stored before the balloon event below can
                    // end the wait in NotifyRequest.
                    probeAnswer = SendMessageA(window, kProbeMessage, 0, 0);
                    if (event) PostMessageA(window, kHostTrayCallbackMessage, kHostTrayIconId, event);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Shell() {
        // Set before the join. Where the procedure never appears, the thread would otherwise keep
        // polling until its 20 second limit.
        m_stop = true;
        m_thread.join();
    }

    std::atomic<bool> sawProcedure{false};
    std::atomic<LRESULT> probeAnswer{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class NotifyRequest : public ::testing::Test {
protected:
    void SetUp() override {
        g_hostApi = &g_host;
        g_host.open = 0;
    }
    // The HostWindow objects are locals of the test bodies and are already destroyed here, so the
    // global handle would be stale.
    void TearDown() override {
        g_hostApi = nullptr;
        g_hostMainWindow = nullptr;
    }
    void UseHost(HostWindow& host) {
        g_host.window = host.window;
        g_hostMainWindow = host.window;
    }
};

TEST_F(NotifyRequest, WhileOpen) {
    HostWindow host(true);
    ASSERT_TRUE(host.iconAdded) << "no tray under this display";
    UseHost(host);
    g_host.open = 1;
    WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
    // With the database open the answer is 1 whether information balloons are off or on, for an
    // empty path as well as a full one. The two second limit covers both calls together.
    for (int info : {0, 1}) {
        CPageantWnd agent(kHostAgentWindowHooks);
        agent.m_settings.m_balloonInfo = info;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(agent.NotifyRequest("putty", ""), 1) << info;
        EXPECT_EQ(agent.NotifyRequest("cygwin", "C:\\some\\program.exe"), 1) << info;
        // Answered without waiting for the information balloon.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << info;
    }
    EXPECT_EQ(host.unlockCommands, 0);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC)), original);
    EXPECT_TRUE(g_balloonsByWindow.empty());
}

TEST_F(NotifyRequest, LockedWithUnlockBalloon) {
    struct Case {
        const char* what;
        LPARAM event;
        bool unlockOpens;
        BOOL result;
        int unlockCommands;
    };
    // The timed-out and hidden rows set unlockOpens to true on purpose. If the command were sent
    // anyway, the database would open; result 0 with 0 commands shows it was never sent. In the
    // refused row the command is sent once, but the database stays closed, so the result is 0.
    const Case cases[] = {
        {"clicked, unlocked", kBalloonUserClicked, true, 1, 1},
        {"clicked, unlock refused", kBalloonUserClicked, false, 0, 1},
        {"timed out", kBalloonTimedOut, true, 0, 0},
        {"hidden", kBalloonHidden, true, 0, 0},
    };
    for (const Case& c : cases) {
        HostWindow host(true);
        ASSERT_TRUE(host.iconAdded) << "no tray under this display";
        UseHost(host);
        // The first case leaves the database open, which would make the next one succeed without a
        // balloon.
        g_host.open = 0;
        host.unlockOpens = c.unlockOpens;
        WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
        CPageantWnd agent(kHostAgentWindowHooks);
        agent.m_settings.m_balloonReq = 1;
        agent.m_settings.m_balloonInfo = 0;
        BOOL result;
        {
            Shell shell(host.window, c.event);
            result = agent.NotifyRequest("putty", "C:\\client.exe");
            EXPECT_TRUE(shell.sawProcedure) << c.what;
            EXPECT_EQ(shell.probeAnswer, kProbeAnswer) << c.what << ": a message did not reach the host";
        }
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(host.unlockCommands, c.unlockCommands) << c.what;
        if (c.unlockCommands) {
            EXPECT_EQ(host.foregroundAtUnlock.load(), host.window) << c.what;
        }
        // The host must get its own procedure back after each outcome.
        EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC)), original) << c.what;
        EXPECT_TRUE(g_balloonsByWindow.empty()) << c.what;
    }
}

TEST_F(NotifyRequest, LockedWithoutBalloonOrTray) {
    struct Case {
        const char* what;
        int balloonReq;
        bool withIcon;
        bool unlockOpens;
        BOOL result;
    };
    // Each row expects exactly one unlock command, with no click needed. In the last row a balloon
    // is requested but the host has no tray icon, so the unlock command is used directly and the
    // result is 1.
    const Case cases[] = {
        {"no balloon, unlocked", 0, true, true, 1},
        {"no balloon, cancelled", 0, true, false, 0},
        {"balloon cannot be shown", 1, false, true, 1},
    };
    for (const Case& c : cases) {
        HostWindow host(c.withIcon);
        UseHost(host);
        g_host.open = 0;
        host.unlockOpens = c.unlockOpens;
        CPageantWnd agent(kHostAgentWindowHooks);
        agent.m_settings.m_balloonReq = c.balloonReq;
        auto start = std::chrono::steady_clock::now();
        {
            // Its destructor joins inside the timed section, which adds little because the thread
            // polls every 5 milliseconds.
            Shell shell(host.window, 0);  // nobody clicks
            EXPECT_EQ(agent.NotifyRequest("cygwin", ""), c.result) << c.what;
        }
        // The unlock command came at once, not after a balloon's wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(host.unlockCommands, 1) << c.what;
    }
}

TEST_F(NotifyRequest, ForegroundWindowComesBack) {
    HostWindow host(true);
    UseHost(host);
    HostWindow front(false);
    DWORD frontThread = GetWindowThreadProcessId(front.window, nullptr);
    // Windows restricts which threads may change the foreground window. Sharing input state with
    // the window's thread makes the call more likely to succeed; if it does not, the test is
    // skipped.
    AttachThreadInput(GetCurrentThreadId(), frontThread, TRUE);
    SetForegroundWindow(front.window);
    AttachThreadInput(GetCurrentThreadId(), frontThread, FALSE);
    if (GetForegroundWindow() != front.window) GTEST_SKIP() << "no foreground control under this display";
    host.unlockOpens = true;
    CPageantWnd agent(kHostAgentWindowHooks);
    agent.m_settings.m_balloonReq = 0;
    EXPECT_EQ(agent.NotifyRequest("putty", ""), 1);
    EXPECT_EQ(host.foregroundAtUnlock.load(), host.window);
    // The window's own thread takes the activation over when it gets to it.
    for (int i = 0; i < 200 && GetForegroundWindow() != front.window; ++i) Sleep(10);
    EXPECT_EQ(GetForegroundWindow(), front.window);
}

TEST_F(NotifyRequest, BalloonRegistry) {
    // Not a real window; the value serves only as a key for the registry.
    HWND window = reinterpret_cast<HWND>(0x1234);
    {
        CTrayBalloon first(window);
        EXPECT_EQ(g_balloonsByWindow[window], &first);
        {
            CTrayBalloon second(window);
            EXPECT_EQ(g_balloonsByWindow[window], &second);
        }
        // The most recent one's destruction took the window's entry.
        EXPECT_EQ(g_balloonsByWindow.count(window), 0u);
    }
    EXPECT_TRUE(g_balloonsByWindow.empty());
    // Without a registered balloon nothing is passed on.
    EXPECT_EQ(TrayBalloonWndProc(window, kProbeMessage, 0, 0), 0);
}

TEST(BalloonOutcome, SignalWaitTake) {
    BalloonOutcome outcome;
    EXPECT_EQ(outcome.Take(), 0);
    outcome.Signal(1);
    auto start = std::chrono::steady_clock::now();
    outcome.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outcome.Take(), 1);
    EXPECT_EQ(outcome.Take(), 0) << "Take leaves 0 behind";
    // Take cannot tell an outcome of 0 from no outcome, as both read as 0.
    outcome.Signal(0);
    outcome.Wait();
    EXPECT_EQ(outcome.Take(), 0);
}

}  // namespace
