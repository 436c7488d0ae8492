#include "framework/win/win_thread.h"

#include "framework/win/async_socket.h"

namespace {
thread_local CWinThread* t_currentThread = nullptr;
}

CWinThread* AfxGetThread() { return t_currentThread; }

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() = default;

BOOL CWinThread::CreateThread(DWORD createFlags, UINT stackSize, LPSECURITY_ATTRIBUTES security) {
    if (m_thread) return FALSE;  // one thread per object
    m_moduleState = AfxGetModuleState();
    // Suspended until the handle and id are stored, which the new thread may read.
    DWORD id = 0;
    HANDLE h = ::CreateThread(security, stackSize, &CWinThread::ThreadEntry, this, CREATE_SUSPENDED, &id);
    if (!h) return FALSE;
    m_thread.Reset(h);
    m_threadId = id;
    if (!(createFlags & CREATE_SUSPENDED)) ResumeThread(h);
    return TRUE;
}

DWORD WINAPI CWinThread::ThreadEntry(void* self) {
    CWinThread* thread = static_cast<CWinThread*>(self);
    t_currentThread = thread;
    CModuleStateGuard state(thread->m_moduleState);
    int code = thread->InitInstance() ? thread->Run() : thread->ExitInstance();
    AfxSocketThreadTerm();
    t_currentThread = nullptr;
    return static_cast<DWORD>(code);
}

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() {
    MSG msg;
    for (;;) {
        // Peeking handles the messages sent from other threads first.
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) OnIdle();
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            m_quitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) {
            m_quitCode = -1;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return ExitInstance();
}

int CWinThread::ExitInstance() { return m_quitCode; }
