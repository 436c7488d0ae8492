// A stand-in host for tests that run a real agent thread and window: it
// counts the notification step's questions, and its main window's unlock
// command stops the agent thread (as the plug-in's "Enable Keyferry" may
// while the unlock dialog is open), which must end by itself meanwhile,
// leaving the database open or locked as the test chose.
#ifndef KEYFERRY_TESTS_WINDOWS_AGENT_THREAD_HOST_H
#define KEYFERRY_TESTS_WINDOWS_AGENT_THREAD_HOST_H

#include <atomic>

#include "tests/support/windows/fake_host.h"
#include "plugin/host_globals.h"
#include "transport/pageant_thread.h"
#include "plugin/request_notification.h"

class AgentThreadHost : public FakeStaticHost {
public:
    HWND STDMETHODCALLTYPE MainWindow() override { return g_hostMainWindow; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override {
        ++openQueries;
        return databaseOpen.load();
    }

    std::atomic<BOOL> databaseOpen{FALSE};
    // With the database open, the notification step asks once per request.
    std::atomic<int> openQueries{0};
    // The unlock commands the main window got, and what each leaves behind.
    std::atomic<int> unlockCommands{0};
    std::atomic<BOOL> unlockOpens{FALSE};
    // The agent thread the unlock command stops, and whether it ended within
    // the stop's own time.
    CPageantThread* agentThread = nullptr;
    std::atomic<bool> stoppedInTime{false};
};

// The host whose main window HostWindowProc serves.
inline AgentThreadHost*& CurrentAgentThreadHost() {
    static AgentThreadHost* host = nullptr;
    return host;
}

// The host's main window: its unlock command stops the agent thread.
inline LRESULT CALLBACK AgentThreadHostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kHostUnlockCommand) {
        AgentThreadHost* host = CurrentAgentThreadHost();
        ++host->unlockCommands;
        if (host->agentThread) host->stoppedInTime = host->agentThread->CloseAndWait() != 0;
        host->databaseOpen = host->unlockOpens.load();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The host's main window for one test (g_hostMainWindow) with host as
// g_hostApi, both cleared again at the end.
class AgentThreadHostWindow {
public:
    explicit AgentThreadHostWindow(AgentThreadHost& host) {
        CurrentAgentThreadHost() = &host;
        WNDCLASSA wc = {};
        wc.lpfnWndProc = AgentThreadHostWindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kClass;
        RegisterClassA(&wc);
        g_hostMainWindow = CreateWindowExA(0, kClass, "host", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
        g_hostApi = &host;
    }
    ~AgentThreadHostWindow() {
        DestroyWindow(g_hostMainWindow);
        UnregisterClassA(kClass, GetModuleHandleA(nullptr));
        g_hostMainWindow = nullptr;
        g_hostApi = nullptr;
        CurrentAgentThreadHost() = nullptr;
    }
    AgentThreadHostWindow(const AgentThreadHostWindow&) = delete;
    AgentThreadHostWindow& operator=(const AgentThreadHostWindow&) = delete;

    // Serves the host window's messages on this thread (its owner) until the
    // agent thread ends or timeoutMs pass.
    static void ServeUntilEnded(HANDLE agentThread, DWORD timeoutMs) {
        DWORD start = GetTickCount();
        while (MsgWaitForMultipleObjects(1, &agentThread, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0 &&
               GetTickCount() - start < timeoutMs) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
    }

private:
    static constexpr char kClass[] = "KeyferryTestHostMain";
};

#endif
