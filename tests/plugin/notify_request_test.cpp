// The request-notification step against a host window of the test's own: a
// window on a thread of its own with tray icon 157, answering the unlock
// command, while the test thread plays the agent thread. Balloon clicks and
// time-outs are delivered to the host window as the shell would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "framework/win/event.h"
#include "framework/base/memory.h"
#include "tests/support/windows/fake_host.h"
#include "plugin/host_globals.h"
#include "transport/pageant_window.h"
#include "plugin/request_notification.h"
#include "plugin/tray_balloon.h"
#include "pubkey/certificate.h"
#include "tests/keyfiles/test_support.h"
#include <shellapi.h>

namespace {

// An ordinary message that TrayBalloonWndProc has to pass on. HostWindow::Proc answers it with 42,
// while DefWindowProcA would answer 0, so 42 coming back proves that the host's own procedure
// handled it.
constexpr UINT kProbeMessage = WM_APP + 7;
constexpr LRESULT kProbeAnswer = 42;

// Holds the state a test changes: which window is the main one and whether the database is open.
// It has no lock; the flag is atomic and the window handle is set from the test thread through
// UseHost.
class FakeHost : public FakeStaticHost {
public:
    // Fails for whatever is asked, and clears the out pointer first so that a caller never reads
    // an uninitialised one.
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID&, const GUID&, void** object) override {
        *object = nullptr;
        return kResultFail;
    }
    HWND STDMETHODCALLTYPE MainWindow() override { return window; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return open.load(); }

    HWND window = nullptr;
    // Atomic because HostWindow::Proc sets it on the window's thread while the test thread sets it
    // too and IsDatabaseOpen reads it.
    std::atomic<BOOL> open{0};
};

// A single global object, because the static window procedure has to reach it and g_hostApi points
// at it during a test.
FakeHost g_host;

// The host's main window, on its own thread, with or without its tray icon.
class HostWindow {
public:
    // The thread starts in the body, when every member including m_ready is already constructed.
    // Waiting for m_ready lets the test read window and iconAdded without a lock, since Run
    // signals only after it has written both.
    explicit HostWindow(bool withIcon) : m_withIcon(withIcon) {
        m_thread = std::thread([this] { Run(); });
        m_ready.Wait(10000);
    }
    // A window can be destroyed only by the thread that created it, so the close is posted: Proc
    // destroys the window, WM_DESTROY posts the quit message, the loop in Run ends, the icon is
    // removed and the join returns.
    ~HostWindow() {
        PostMessageA(window, WM_CLOSE, 0, 0);
        m_thread.join();
    }

    HWND window = nullptr;
    // False both when no icon was asked for and when the shell refused it. Tests that depend on a
    // real tray assert it first.
    bool iconAdded = false;
    // How the unlock command answers: the database is open afterwards or not.
    std::atomic<bool> unlockOpens{false};
    // Counted on the window's thread and read by the test thread. The count tells a refusal that
    // came from the host from one given without asking it.
    std::atomic<int> unlockCommands{0};
    // The foreground window at the moment the command is handled. It has to be captured there
    // because the foreground may change again before the test gets to look.
    std::atomic<HWND> foregroundAtUnlock{nullptr};

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Null until Run has stored the pointer, so the messages sent during CreateWindowExA skip
        // the command branch and get default handling.
        HostWindow* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self && message == WM_COMMAND && LOWORD(wParam) == kHostUnlockCommand) {
            ++self->unlockCommands;
            self->foregroundAtUnlock = GetForegroundWindow();
            // Set before the command returns, so a sender that waits for the reply finds the
            // database already open.
            if (self->unlockOpens) g_host.open = 1;
            return 0;
        }
        if (message == kProbeMessage) return kProbeAnswer;
        // A tray event that gets this far changes nothing, so any effect a test sees from one
        // comes from TrayBalloonWndProc.
        if (message == kHostTrayCallbackMessage) return 0;
        if (message == WM_CLOSE) {
            DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcA(window, message, wParam, lParam);
    }

    // The window is created and its messages are pumped on the same thread, because Windows
    // delivers a window's messages to the thread that created it. The test thread is then free to
    // block inside NotifyRequest.
    void Run() {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "NotifyTestHost";
        // The class stays registered for the life of the process. For later HostWindow objects
        // this call fails because the class exists, and CreateWindowExA uses the earlier
        // registration.
        RegisterClassA(&wc);
        window = CreateWindowExA(0, wc.lpszClassName, "notify test host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                 nullptr, nullptr, wc.hInstance, nullptr);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // Shown without activation, so the window does not take the foreground by itself and the
        // foreground checks measure what the prompt does.
        ShowWindow(window, SW_SHOWNOACTIVATE);
        NOTIFYICONDATAA icon = {};
        icon.cbSize = sizeof icon;
        icon.hWnd = window;
        // The shell identifies an icon by window and id together, so a balloon reaches this icon
        // only if it is sent with the same pair.
        icon.uID = kHostTrayIconId;
        icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        icon.uCallbackMessage = kHostTrayCallbackMessage;
        icon.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
        std::strcpy(icon.szTip, "notify test");
        if (m_withIcon) iconAdded = Shell_NotifyIconA(NIM_ADD, &icon) != 0;
        // Signalled last, after the icon attempt, so iconAdded is final when the constructor
        // returns.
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
    // Polls every 5 ms, for at most 20 seconds, until TrayBalloonWndProc is the window's
    // procedure. An event of 0 means watch and probe only: no tray event is posted, so a balloon
    // being awaited gets no outcome from here.
    Shell(HWND window, LPARAM event) {
        m_thread = std::thread([this, window, event] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!m_stop && std::chrono::steady_clock::now() < until) {
                if (GetWindowLongPtrA(window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc)) {
                    sawProcedure = true;
                    // Sent rather than posted, so the answer is stored before the balloon event
                    // goes out. The event can end the wait and have the procedure removed, and a
                    // later probe would then no longer pass through it.
                    probeAnswer = SendMessageA(window, kProbeMessage, 0, 0);
                    // Same shape as the shell's own callback: the icon id in wParam and the event
                    // in lParam.
                    if (event) PostMessageA(window, kHostTrayCallbackMessage, kHostTrayIconId, event);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Ends the polling even if the procedure never appeared. Tests keep the object in an inner
    // block so that this thread is gone before the host window is destroyed.
    ~Shell() {
        m_stop = true;
        m_thread.join();
    }

    std::atomic<bool> sawProcedure{false};
    std::atomic<LRESULT> probeAnswer{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Connects the plugin's global host pointers to the fakes for one test. The order is SetUp, then a
// HostWindow, then UseHost, then the agent object.
class NotifyRequest : public ::testing::Test {
protected:
    void SetUp() override {
        g_hostApi = &g_host;
        // g_host outlives each test, so the open state left by an earlier unlock has to be
        // cleared.
        g_host.open = 0;
    }
    void TearDown() override {
        // The test's HostWindow is already destroyed by now, so its handle must not stay in the
        // globals.
        g_hostApi = nullptr;
        g_hostMainWindow = nullptr;
    }
    // The window is published in both places it can be looked up: the host interface's MainWindow
    // and the g_hostMainWindow global.
    void UseHost(HostWindow& host) {
        g_host.window = host.window;
        g_hostMainWindow = host.window;
    }
};

// With the database open each request is granted at once, whether or not information balloons are
// on, and the host gets no unlock command.
TEST_F(NotifyRequest, WhileOpen) {
    HostWindow host(true);
    ASSERT_TRUE(host.iconAdded) << "no tray under this display";
    UseHost(host);
    g_host.open = 1;
    WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
    for (int info : {0, 1}) {
        CPageantWnd agent(kHostAgentWindowHooks);
        NotifyAgentIdle();  // as the agent thread does between requests
        agent.m_settings.m_balloonInfo = info;
        {
            Shell shell(host.window, 0);
            EXPECT_EQ(agent.NotifyRequest("putty", ""), 1) << info;
            EXPECT_EQ(agent.NotifyRequest("cygwin", "C:\\some\\program.exe"), 1) << info;
            // Answered without waiting for the information balloon: nothing
            // stood in front of the host window to catch its outcome.
            EXPECT_FALSE(shell.sawProcedure) << info;
        }
    }
    EXPECT_EQ(host.unlockCommands, 0);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC)), original);
    EXPECT_TRUE(g_balloonsByWindow.empty());
}

// Each case ends the wait for the unlock balloon with a different shell event. Only a click leads
// to the unlock command, and the result then follows whether the database is open afterwards.
TEST_F(NotifyRequest, LockedWithUnlockBalloon) {
    struct Case {
        const char* what;
        LPARAM event;
        bool unlockOpens;
        BOOL result;
        int unlockCommands;
    };
    // The last two cases would open the database if the command were sent. Their result 0 with 0
    // commands therefore shows that a time-out or a hidden balloon refuses the request without
    // asking the host.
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
        g_host.open = 0;
        host.unlockOpens = c.unlockOpens;
        WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
        CPageantWnd agent(kHostAgentWindowHooks);
        NotifyAgentIdle();  // as the agent thread does between requests
        agent.m_settings.m_balloonReq = 1;
        agent.m_settings.m_balloonInfo = 0;
        BOOL result;
        {
            Shell shell(host.window, c.event);
            // Blocks the test thread until the balloon has an outcome, which is why the Shell
            // thread must already be running.
            result = agent.NotifyRequest("putty", "C:\\client.exe");
            EXPECT_TRUE(shell.sawProcedure) << c.what;
            EXPECT_EQ(shell.probeAnswer, kProbeAnswer) << c.what << ": a message did not reach the host";
        }
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(host.unlockCommands, c.unlockCommands) << c.what;
        // Without a command foregroundAtUnlock stays null, so there is nothing to compare.
        if (c.unlockCommands) {
            EXPECT_EQ(host.foregroundAtUnlock.load(), host.window) << c.what;
        }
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
    // In the last case the balloon is wanted but the window has no icon to attach it to. The
    // request then goes straight to the unlock command, as if balloons were off, and is granted.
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
        NotifyAgentIdle();  // as the agent thread does between requests
        agent.m_settings.m_balloonReq = c.balloonReq;
        auto start = std::chrono::steady_clock::now();
        {
            Shell shell(host.window, 0);  // nobody clicks
            EXPECT_EQ(agent.NotifyRequest("cygwin", ""), c.result) << c.what;
            // Without the balloon setting nothing waits for a balloon.
            if (!c.balloonReq) {
                EXPECT_FALSE(shell.sawProcedure) << c.what;
            }
        }
        // A balloon the system refused is not waited for: only the time
        // tells that apart from the 40-second wait for its outcome.
        if (c.balloonReq) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
        }
        // Each case asks the host exactly once, the cancelled one included.
        EXPECT_EQ(host.unlockCommands, 1) << c.what;
    }
}

TEST_F(NotifyRequest, LockedOutcomeHoldsForTheQueueAndStopEndsTheWait) {
    HostWindow host(true);
    UseHost(host);
    CPageantWnd agent(kHostAgentWindowHooks);
    agent.m_settings.m_balloonReq = 0;
    // Forgets the outcome of an earlier prompt, so the next request in a locked state asks the
    // host again.
    NotifyAgentIdle();
    // Refused: the requests that queued up meanwhile are refused without
    // asking again, until the agent thread has served its queue.
    EXPECT_EQ(agent.NotifyRequest("putty", ""), 0);
    // Refused from the remembered outcome: the command count below is still 1 after two requests.
    EXPECT_EQ(agent.NotifyRequest("cygwin", ""), 0);
    EXPECT_EQ(host.unlockCommands, 1);
    NotifyAgentIdle();
    host.unlockOpens = true;
    // After the idle call the host is asked afresh, which brings the count to 2, and the unlock
    // now succeeds.
    EXPECT_EQ(agent.NotifyRequest("putty", ""), 1);
    EXPECT_EQ(host.unlockCommands, 2);

    // A stop ends a wait for the balloon at once, with the host window's
    // procedure put back; a stopped agent asks nobody.
    g_host.open = 0;
    CEvent stop(FALSE, TRUE);
    // This agent is given the stop event, which must be able to end its wait for a balloon.
    CPageantWnd stopped(kHostAgentWindowHooks, stop.Handle());
    stopped.m_settings.m_balloonReq = 1;
    NotifyAgentIdle();
    WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
    // Waits until the balloon procedure is in place, at most 2000 × 5 ms = 10 seconds, so that the
    // stop arrives during the wait and not before it.
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && GetWindowLongPtrA(host.window, GWLP_WNDPROC) !=
                                        reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc); ++i)
            Sleep(5);
        stop.SetEvent();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stopped.NotifyRequest("putty", ""), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "waited for the balloon";
    // The stop is already signalled here, so the request is refused without a new prompt; the
    // command count stays at the 2 reached above.
    EXPECT_EQ(stopped.NotifyRequest("putty", ""), 0);
    // Gives the procedure up to 400 × 5 ms = 2 seconds to be put back before the check.
    for (int i = 0; i < 400 && GetWindowLongPtrA(host.window, GWLP_WNDPROC) !=
                                   reinterpret_cast<LONG_PTR>(original); ++i)
        Sleep(5);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC)), original);
    EXPECT_EQ(host.unlockCommands, 2) << "a stopped prompt asked the host";
}

TEST_F(NotifyRequest, ForegroundWindowComesBack) {
    HostWindow host(true);
    UseHost(host);
    // A second window, without an icon, that plays the user's active program. UseHost is not
    // called for it, so the plugin does not take it for the host.
    HostWindow front(false);
    DWORD frontThread = GetWindowThreadProcessId(front.window, nullptr);
    // Windows restricts which threads may change the foreground. Sharing the input state with the
    // window's thread helps the call succeed, and it is undone at once so that the prompt runs
    // under normal conditions.
    AttachThreadInput(GetCurrentThreadId(), frontThread, TRUE);
    SetForegroundWindow(front.window);
    AttachThreadInput(GetCurrentThreadId(), frontThread, FALSE);
    // If the system refuses the foreground change there is no starting state to return to, so the
    // test is skipped instead of failing.
    if (GetForegroundWindow() != front.window) GTEST_SKIP() << "no foreground control under this display";
    host.unlockOpens = true;
    CPageantWnd agent(kHostAgentWindowHooks);
    NotifyAgentIdle();
    agent.m_settings.m_balloonReq = 0;
    EXPECT_EQ(agent.NotifyRequest("putty", ""), 1);
    // During the command the host window was in front; the loop below then waits up to 200 × 10 ms
    // = 2 seconds for the earlier window to return.
    EXPECT_EQ(host.foregroundAtUnlock.load(), host.window);
    // The window's own thread takes the activation over when it gets to it.
    for (int i = 0; i < 200 && GetForegroundWindow() != front.window; ++i) Sleep(10);
    EXPECT_EQ(GetForegroundWindow(), front.window);
}

// The balloons as the shell receives them: this program's import of
// Shell_NotifyIconA is pointed at a recorder that keeps every NIM_MODIFY
// record and passes the call on.
struct ShownBalloon {
    // The texts are copied into strings because the record belongs to the caller and may be gone
    // when the test compares them.
    DWORD size;
    HWND window;
    UINT id;
    UINT flags;
    std::string text;
    std::string title;
    UINT timeout;
    DWORD iconFlags;
};
std::vector<ShownBalloon> g_shown;
using NotifyIconFunction = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAA);
// The function's real address. Once the import is redirected, a call by name would land in the
// recorder again and recurse without end.
NotifyIconFunction g_realNotifyIcon = nullptr;

BOOL WINAPI RecordingNotifyIcon(DWORD message, PNOTIFYICONDATAA data) {
    // Adding and deleting icons passes through unrecorded, so HostWindow's own calls do not count
    // as balloons.
    if (message == NIM_MODIFY && data) {
        // The fields are terminated inside their arrays by the caller.
        g_shown.push_back({data->cbSize, data->hWnd, data->uID, data->uFlags, data->szInfo, data->szInfoTitle,
                           data->uTimeout, data->dwInfoFlags});
    }
    // The real call still happens and its result is returned, so the code under test sees the
    // shell's true success or failure.
    return g_realNotifyIcon(message, data);
}

// Points every entry of this program's import table that holds from at to;
// returns how many it changed.
int ReplaceImports(ULONG_PTR from, ULONG_PTR to) {
    // The module handle is the address where the image is loaded; the offsets in the headers and
    // the import tables are relative to it.
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int changed = 0;
    // The descriptor array ends with an all-zero entry, and each table of thunks ends with a zero
    // one, so no counts are needed.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); thunk->u1.Function; ++thunk) {
            // After loading, the FirstThunk tables hold resolved addresses, so an entry is found
            // by the function's address and not by its name.
            if (thunk->u1.Function != from) continue;
            DWORD protection = 0;
            // The page with the import table may be read-only, so it is made writable for this one
            // store and then given its former protection back.
            VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, PAGE_READWRITE, &protection);
            thunk->u1.Function = to;
            // The last argument only has to be a valid pointer: the call fails if it is null.
            VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, protection, &protection);
            ++changed;
        }
    }
    return changed;
}

class BalloonRecords : public NotifyRequest {
protected:
    void SetUp() override {
        NotifyRequest::SetUp();
        g_shown.clear();
        // Looks the library up without loading it, so it must already be in the process.
        HMODULE shell = GetModuleHandleA("shell32.dll");
        ULONG_PTR real = shell ? reinterpret_cast<ULONG_PTR>(GetProcAddress(shell, "Shell_NotifyIconA")) : 0;
        ASSERT_NE(real, 0u) << "no Shell_NotifyIconA in shell32.dll";
        // Must be set before the imports change, because the recorder calls through it from the
        // first redirected call on.
        g_realNotifyIcon = reinterpret_cast<NotifyIconFunction>(real);
        ASSERT_GT(ReplaceImports(real, reinterpret_cast<ULONG_PTR>(&RecordingNotifyIcon)), 0)
            << "Shell_NotifyIconA is not imported";
    }
    void TearDown() override {
        // Null if SetUp stopped before the redirection, in which case there is nothing to undo.
        // Otherwise the two addresses are swapped back so that later tests call the shell
        // directly.
        if (g_realNotifyIcon) {
            ReplaceImports(reinterpret_cast<ULONG_PTR>(&RecordingNotifyIcon),
                           reinterpret_cast<ULONG_PTR>(g_realNotifyIcon));
            g_realNotifyIcon = nullptr;
        }
        NotifyRequest::TearDown();
    }
};

// Compares every recorded field of the balloon for each mix of database state and settings. With
// the database open the information setting decides whether one appears; when it is locked, the
// unlock setting does.
TEST_F(BalloonRecords, FieldsOfEachBalloon) {
    const std::string longPath = "C:\\" + std::string(233, 'p') + ".exe";  // 240 characters
    ASSERT_EQ(longPath.size(), 240u);
    const std::string longKind(80, 'k');
    const char* unlockTail = "\nClick here to unlock workspace...";
    struct Case {
        const char* what;
        BOOL open;
        int info, req;
        std::string kind, path;
        bool shown;
        std::string text, title;
        UINT timeout;
    };
    // Long texts are cut to 254 characters and titles to 62, two less than the 256 and 64 of their
    // arrays. The 240-character path gives 15 + 240 + 23 = 278 characters, cut to 254; the
    // 80-character kind gives a title of 27 + 80 + 1 = 108, cut to 62.
    const Case cases[] = {
        {"open, info off", 1, 0, 1, "putty", "C:\\a.exe", false, "", "", 0},
        {"open, info, no path", 1, 1, 0, "putty", "", true, "Authentication with SSH public key...",
         "SSH pubkey authentication [putty]", 3000},
        {"open, info, path", 1, 1, 0, "cygwin", "C:\\bin\\ssh.exe",
         true, "Authenticating C:\\bin\\ssh.exe with SSH public key...", "SSH pubkey authentication [cygwin]", 3000},
        {"open, info, 240-character path", 1, 1, 0, "putty", longPath, true,
         ("Authenticating " + longPath + " with SSH public key...").substr(0, 254), "SSH pubkey authentication [putty]",
         3000},
        {"open, info, long kind", 1, 1, 0, longKind, "", true, "Authentication with SSH public key...",
         ("SSH pubkey authentication [" + longKind + "]").substr(0, 62), 3000},
        {"locked, balloon, path", 0, 0, 1, "putty", "C:\\client.exe", true,
         std::string("[putty] C:\\client.exe requested SSH pubkey authentication") + unlockTail,
         "KeePass password required", 5000},
        {"locked, balloon, no path", 0, 1, 1, "cygwin", "", true,
         std::string("[cygwin] An application requested SSH pubkey authentication") + unlockTail,
         "KeePass password required", 5000},
        {"locked, no balloon", 0, 1, 0, "putty", "C:\\client.exe", false, "", "", 0},
    };
    for (const Case& c : cases) {
        HostWindow host(true);
        ASSERT_TRUE(host.iconAdded) << "no tray under this display";
        UseHost(host);
        g_host.open = c.open;
        g_shown.clear();
        CPageantWnd agent(kHostAgentWindowHooks);
        NotifyAgentIdle();  // as the agent thread does between requests
        agent.m_settings.m_balloonInfo = c.info;
        agent.m_settings.m_balloonReq = c.req;
        {
            // For the open cases the procedure is not expected in front of the window, so the
            // Shell posts nothing and is simply stopped at the end of the block.
            Shell shell(host.window, kBalloonTimedOut);  // ends an unlock balloon's wait
            agent.NotifyRequest(c.kind.c_str(), c.path.c_str());
        }
        ASSERT_EQ(g_shown.size(), c.shown ? 1u : 0u) << c.what;
        if (!c.shown) continue;
        const ShownBalloon& b = g_shown[0];
        EXPECT_EQ(b.size, 504u) << c.what;
        EXPECT_EQ(b.window, host.window) << c.what;
        EXPECT_EQ(b.id, 157u) << c.what;
        // Only the balloon part of the icon is marked as valid, so its picture, tip and callback
        // message stay as the host set them.
        EXPECT_EQ(b.flags, static_cast<UINT>(NIF_INFO)) << c.what;
        EXPECT_EQ(b.text, c.text) << c.what;
        EXPECT_EQ(b.title, c.title) << c.what;
        EXPECT_EQ(b.timeout, c.timeout) << c.what;
        EXPECT_EQ(b.iconFlags, 1u) << c.what;
    }
}

// The framed sign request of blob.
Bytes SignRequest(const Bytes& blob) {
    // The body is the type byte, then the key blob and the data to sign, each preceded by its
    // length.
    Bytes body = {kSsh2SignRequest};
    auto put = [&body](const Bytes& s) {
        // Lengths are four bytes, most significant first: the four bytes of "data" are preceded by
        // 0, 0, 0, 4.
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<unsigned char>(s.size() >> shift));
        body.insert(body.end(), s.begin(), s.end());
    };
    put(blob);
    put(Bytes{'d', 'a', 't', 'a'});
    Bytes framed;
    // The outer length counts the body only, not its own four bytes.
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<unsigned char>(body.size() >> shift));
    framed.insert(framed.end(), body.begin(), body.end());
    return framed;
}

// The public blobs the core holds: the certificate and its key.
void HeldBlobs(Bytes* certificate, Bytes* plain) {
    CAgentCore* core = GetAgentCore();
    int length = 0;
    unsigned char* list = core->BuildSsh2IdentityList(&length);
    // A failed assertion returns from this helper only, so the caller checks for itself that both
    // blobs were filled.
    ASSERT_NE(list, nullptr);
    // uint32 count, then string blob, string comment per key.
    size_t at = 4;
    // Reads one length-prefixed string and moves past it. A null target skips the string, which is
    // how the comments are passed over.
    auto take = [&](Bytes* out) {
        const size_t n = (size_t(list[at]) << 24) | (size_t(list[at + 1]) << 16) | (size_t(list[at + 2]) << 8) | list[at + 3];
        if (out) out->assign(list + at + 4, list + at + 4 + n);
        at += 4 + n;
    };
    // Expects exactly two entries, in either order: the blob that parses as a certificate is the
    // certificate, the other one the plain key.
    for (int i = 0; i < 2; ++i) {
        Bytes blob;
        take(&blob);
        take(nullptr);
        Certificate* parsed = ParseCertificate(blob.data(), int32_t(blob.size()), nullptr, nullptr);
        *(parsed ? certificate : plain) = blob;
        ReleaseCertificate(parsed);
    }
    // The list belongs to the caller once it is built, and is released with FreeMemory.
    FreeMemory(list);
}

// A sign request through a certificate names it with its key id (as
// ssh-keygen -L shows it) in both balloons; through its key, or any other
// request, the texts are as ever.
TEST_F(BalloonRecords, ACertificateIsNamedWithItsKeyId) {
    CAgentCore* core = GetAgentCore();
    // The core is shared by the whole process. Emptying it first makes the two blobs of this file
    // the only ones that HeldBlobs finds.
    core->RemoveAllKeys();
    const Bytes file = Fixture("../certs/ed25519-user-cert.ppk");
    CString message;
    ASSERT_NE(core->AddKeyFile(file.data(), int(file.size()), "", message), 0) << message.GetString();
    Bytes certificate, plain;
    HeldBlobs(&certificate, &plain);
    ASSERT_FALSE(certificate.empty());
    ASSERT_FALSE(plain.empty());
    const std::string listing = FixtureText("../certs/ed25519-user.L");
    // The 9 is the length of the searched text including its opening quote, so the key id runs
    // from there to the next quote.
    const size_t at = listing.find("Key ID: \"") + 9;
    const std::string keyId = listing.substr(at, listing.find('"', at) - at);
    const std::string unlockTail = "\nClick here to unlock workspace...";
    const Bytes list = {0, 0, 0, 1, kSsh2RequestIdentities};
    const Bytes signing = SignRequest(certificate);
    // Drops the last byte but leaves the frame's length as it was, so the request claims one byte
    // more than it has. The balloon then falls back to the public key wording although the
    // certificate blob itself is complete.
    const Bytes cut(signing.begin(), signing.end() - 1);
    struct Case {
        const char* what;
        BOOL open;
        std::string path;
        Bytes request;
        std::string text;
    };
    const Case cases[] = {
        {"open, path, certificate", 1, "C:\\bin\\ssh.exe", SignRequest(certificate),
         "Authenticating C:\\bin\\ssh.exe with SSH certificate \"" + keyId + "\"..."},
        {"open, no path, certificate", 1, "", SignRequest(certificate),
         "Authentication with SSH certificate \"" + keyId + "\"..."},
        {"open, path, its key", 1, "C:\\bin\\ssh.exe", SignRequest(plain),
         "Authenticating C:\\bin\\ssh.exe with SSH public key..."},
        {"open, no path, a list", 1, "", list, "Authentication with SSH public key..."},
        {"open, certificate cut short", 1, "", cut, "Authentication with SSH public key..."},
        {"locked, path, certificate", 0, "C:\\client.exe", SignRequest(certificate),
         "[putty] C:\\client.exe requested SSH pubkey authentication with certificate \"" + keyId + "\"" + unlockTail},
        {"locked, no path, certificate", 0, "", SignRequest(certificate),
         "[putty] An application requested SSH pubkey authentication with certificate \"" + keyId + "\"" +
             unlockTail},
        {"locked, path, its key", 0, "C:\\client.exe", SignRequest(plain),
         "[putty] C:\\client.exe requested SSH pubkey authentication" + unlockTail},
    };
    for (const Case& c : cases) {
        HostWindow host(true);
        ASSERT_TRUE(host.iconAdded) << "no tray under this display";
        UseHost(host);
        g_host.open = c.open;
        g_shown.clear();
        CPageantWnd agent(kHostAgentWindowHooks);
        NotifyAgentIdle();
        agent.m_settings.m_balloonInfo = 1;
        agent.m_settings.m_balloonReq = 1;
        {
            Shell shell(host.window, kBalloonTimedOut);
            agent.NotifyRequest("putty", c.path.c_str(), c.request.data(), int(c.request.size()));
        }
        // Both settings are on, yet exactly one balloon is expected: the information one when
        // open, the unlock one when locked.
        ASSERT_EQ(g_shown.size(), 1u) << c.what;
        EXPECT_EQ(g_shown[0].text, c.text) << c.what;
    }
    core->RemoveAllKeys();
}

TEST_F(NotifyRequest, ProcedureStandsInFrontOnce) {
    HostWindow host(true);
    ASSERT_TRUE(host.iconAdded) << "no tray under this display";
    WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC));
    CEvent cancel(FALSE, TRUE);
    // Starts at -1, which is neither result, so a wait that never finished cannot pass for a
    // refusal.
    std::atomic<BOOL> firstResult{-1};
    // ShowAndWait blocks until there is an outcome or the cancel event is set, so the first
    // balloon needs a thread of its own.
    std::thread first([&] {
        CTrayBalloon balloon(host.window);
        firstResult = balloon.ShowAndWait("first", "title", kUnlockBalloonMs, kBalloonInfoIcon, cancel.Handle());
    });
    for (int i = 0; i < 2000 && GetWindowLongPtrA(host.window, GWLP_WNDPROC) !=
                                    reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc); ++i)
        Sleep(5);
    // A second balloon of the window while the first is awaited: it cannot
    // catch an outcome (so it is taken as one that cannot be shown), and
    // neither puts the procedure in front again nor records it as replaced.
    {
        CTrayBalloon second(host.window);
        // Returns 1 although nobody clicked, and without waiting, because the first balloon still
        // holds the window.
        EXPECT_EQ(second.ShowAndWait("second", "title", kUnlockBalloonMs, kBalloonInfoIcon), 1);
    }
    {
        // The first balloon's thread shares this map. The lock is released at the end of the
        // block, before the probe is sent through TrayBalloonWndProc.
        std::lock_guard<CSlimLock> lock(g_balloonsLock);
        // Checked first because the index operator below would add an empty entry for a missing
        // window.
        ASSERT_EQ(g_balloonsByWindow.count(host.window), 1u);
        EXPECT_EQ(g_balloonsByWindow[host.window].previousProc, original);
    }
    // Messages still reach the host's procedure, once.
    EXPECT_EQ(SendMessageA(host.window, kProbeMessage, 0, 0), kProbeAnswer);
    cancel.SetEvent();
    // After the join nothing else is using the map, so it can be read below without the lock.
    first.join();
    EXPECT_EQ(firstResult.load(), 0) << "a cancelled wait is not a click";
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(host.window, GWLP_WNDPROC)), original);
    EXPECT_TRUE(g_balloonsByWindow.empty());
    // A window it does not stand in front of: nothing is passed on.
    EXPECT_EQ(TrayBalloonWndProc(reinterpret_cast<HWND>(0x1234), kProbeMessage, 0, 0), 0);
}

TEST(BalloonOutcome, SignalWaitTake) {
    BalloonOutcome outcome;
    EXPECT_EQ(outcome.Take(), 0);
    // Signalled before anyone waits: the outcome has to be kept, so that an event arriving early
    // is not lost and Wait returns at once.
    outcome.Signal(1);
    auto start = std::chrono::steady_clock::now();
    outcome.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outcome.Take(), 1);
    EXPECT_EQ(outcome.Take(), 0) << "Take leaves 0 behind";
    // An outcome of 0 must release the waiter as well; a refusal is a result, not the absence of
    // one.
    outcome.Signal(0);
    outcome.Wait();
    EXPECT_EQ(outcome.Take(), 0);
}

}  // namespace
