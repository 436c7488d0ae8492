// CWinThread: a user-interface thread. CreateThread starts it; on the new
// thread InitInstance runs, then (when it succeeded) the message loop until
// WM_QUIT, then ExitInstance, whose result is the thread's exit code. A
// failed InitInstance goes straight to ExitInstance.
//
// The object never deletes itself: its owner deletes it once the thread has
// ended (or has been terminated). The destructor closes the thread handle;
// it does not wait for the thread.
#ifndef KEYFERRY_FRAMEWORK_WIN_WIN_THREAD_H
#define KEYFERRY_FRAMEWORK_WIN_WIN_THREAD_H

#include "framework/win/module_state.h"
#include "framework/win/win_handle.h"

class CWnd;

class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Starts the thread (createFlags may hold CREATE_SUSPENDED; stackSize 0
    // and security null are the system defaults). The new thread runs with
    // the caller's module state. False when the system refuses; the object
    // then has no thread.
    BOOL CreateThread(DWORD createFlags = 0, UINT stackSize = 0, LPSECURITY_ATTRIBUTES security = nullptr);

    // Per-thread set-up on the new thread; TRUE enters the message loop.
    // The default fails.
    virtual BOOL InitInstance();
    // The message loop; returns ExitInstance(). Before it waits for the next
    // message it calls OnIdle once whenever nothing is queued (messages
    // sent from other threads have all been handled by then).
    virtual int Run();
    // The thread has nothing to do for the moment. The default does nothing.
    virtual void OnIdle() {}
    // Per-thread clean-up on the thread; the default returns the WM_QUIT
    // exit code (0 if the loop never ran).
    virtual int ExitInstance();

    HANDLE ThreadHandle() const { return m_thread.Get(); }
    DWORD ThreadId() const { return m_threadId; }

    // The thread's main window, or null; cleared by the framework when that
    // window is destroyed.
    CWnd* m_pMainWnd = nullptr;

private:
    static DWORD WINAPI ThreadEntry(void* self);

    KernelHandle m_thread;
    DWORD m_threadId = 0;
    AfxModuleState* m_moduleState = nullptr;
    int m_quitCode = 0;
};

// The CWinThread running on the calling thread, or null for a thread the
// framework did not start.
CWinThread* AfxGetThread();

#endif
