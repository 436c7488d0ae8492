// CPageantThread: the agent thread. Its main window is the hidden "Pageant"
// window; every agent request of either transport is served in its message
// loop, one at a time. Created, started, stopped and deleted by
// CAgentPlugin on the host's thread.
#ifndef KEYFERRY_TRANSPORT_PAGEANT_THREAD_H
#define KEYFERRY_TRANSPORT_PAGEANT_THREAD_H

#include <atomic>

#include "transport/agent_window_hooks.h"
#include "framework/win/event.h"
#include "framework/win/win_thread.h"

class CPageantThread : public CWinThread {
public:
    // hooks go to every window the thread makes.
    explicit CPageantThread(const AgentWindowHooks& hooks) : m_hooks(hooks) {}

    // On the agent thread: socket support, the hidden window, the started
    // signal, the window's channels. FALSE (no signal) when the window cannot
    // be made.
    BOOL InitInstance() override;
    // On the agent thread: deletes a main window still there.
    int ExitInstance() override;
    // On the agent thread: tells the plug-in (hooks.agentIdle).
    void OnIdle() override;

    // On the host's thread: waits up to timeoutMs for the started signal.
    // WAIT_OBJECT_0 once the window exists; WAIT_TIMEOUT; WAIT_FAILED when
    // the thread ended without signalling (no need to wait out the time).
    DWORD WaitUntilStarted(DWORD timeoutMs);
    // Signals m_stopEvent, which ends a request waiting in the notification
    // step at once (refused) and every request after it, then sends WM_CLOSE
    // to the window (handled on the agent thread before the call returns)
    // and waits up to 2000 ms for the thread to end. Nonzero when it ended or
    // the wait failed; 0 when it still runs, or when there is no window to
    // close.
    BOOL CloseAndWait();
    // Ends the thread at once with exit code 1.
    void Terminate();
    // 1 from the start of InitInstance to the end of ExitInstance.
    int IsRunning() const { return m_running.load(); }

    std::atomic<int> m_running{0};
    CEvent m_startedEvent{FALSE, FALSE};  // auto-reset, not signalled
    CEvent m_stopEvent{FALSE, TRUE};      // manual-reset: set once the thread is asked to stop

private:
    AgentWindowHooks m_hooks;
    // The main window's handle while it exists, for the host's thread,
    // which must not touch the window object itself.
    std::atomic<HWND> m_windowHandle{nullptr};
};

#endif
