#include "transport/pageant_thread.h"

#include "framework/win/async_socket.h"
#include "transport/pageant_window.h"

namespace {
constexpr DWORD kStopTimeoutMs = 2000;
}

BOOL CPageantThread::InitInstance() {
    // The Cygwin listener makes its sockets on this thread; without Winsock
    // its start fails and says so.
    AfxSocketInit();
    m_running = 1;
    CPageantWnd* window = new CPageantWnd(m_hooks, m_stopEvent.Handle());
    if (!window->CreateHidden()) {
        delete window;
        return FALSE;
    }
    m_pMainWnd = window;
    m_windowHandle = window->m_hWnd;
    // Set after the handle is stored, so a host that saw the signal finds a window to close;
    // channel start-up is not part of its wait.
    m_startedEvent.SetEvent();
    window->StartChannels();
    return TRUE;
}

int CPageantThread::ExitInstance() {
    if (m_pMainWnd) {
        delete m_pMainWnd;
        m_pMainWnd = nullptr;
    }
    m_windowHandle = nullptr;
    m_running = 0;
    return CWinThread::ExitInstance();
}

void CPageantThread::OnIdle() {
    if (m_hooks.agentIdle) m_hooks.agentIdle();
}

DWORD CPageantThread::WaitUntilStarted(DWORD timeoutMs) {
    HANDLE handles[2] = {m_startedEvent.Handle(), ThreadHandle()};
    if (!handles[0] || !handles[1]) return WAIT_FAILED;
    // If both are signalled the lower index wins, so a start is reported even when the thread has
    // since ended. Success consumes the auto-reset signal.
    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) return wait;
    return WAIT_FAILED;
}

BOOL CPageantThread::CloseAndWait() {
    // Read once, as the agent thread may clear it meanwhile.
    HWND window = m_windowHandle.load();
    if (!window) return 0;
    // First, so that a request waiting for the user lets the thread go.
    m_stopEvent.SetEvent();
    SendMessageA(window, WM_CLOSE, 0, 0);
    return WaitForSingleObject(ThreadHandle(), kStopTimeoutMs) != WAIT_TIMEOUT;
}

void CPageantThread::Terminate() {
    if (ThreadHandle()) TerminateThread(ThreadHandle(), 1);
    m_windowHandle = nullptr;
    m_running = 0;
}
