// CEvent: a Win32 event object owned by the instance.
#ifndef KEYFERRY_FRAMEWORK_WIN_EVENT_H
#define KEYFERRY_FRAMEWORK_WIN_EVENT_H

#include "framework/win/win_handle.h"

class CEvent {
public:
    // Unnamed, default security. An event the system could not create
    // reports IsValid() false; waiting on it fails at once.
    explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    bool IsValid() const { return m_event.IsValid(); }
    BOOL SetEvent();
    BOOL ResetEvent();
    // WAIT_OBJECT_0 when signalled within timeout ms, WAIT_TIMEOUT, or
    // WAIT_FAILED (also for an event that could not be created).
    DWORD Wait(DWORD timeout);
    HANDLE Handle() const { return m_event.Get(); }

private:
    KernelHandle m_event;
};

#endif
