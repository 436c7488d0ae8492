// CUnlockPrompt: one request to the user to unlock the workspace (the unlock
// balloon, then on its click the host's unlock dialog; or the dialog at
// once), run on a thread of its own so that the agent thread waits for it
// with a plain wait: it handles no message meanwhile, so the requests that
// come during the prompt queue up in arrival order instead of running
// inside its waits, and all of them are served on the one outcome.
//
// The prompt's thread talks to the host (the tray, the unlock command); the
// agent thread only waits for Done(). A stopped agent stops waiting at once
// and cancels the prompt: a balloon's wait ends, an unlock dialog the host
// already shows stays the host's, and the thread ends once it is closed.
// The thread holds a reference to the object and one to the module, so
// neither goes before it has ended. While the thread runs, the prompt is the
// current one (Current), for every request that comes meanwhile, even one
// of the next agent thread after a stop (so that a dialog still open is not
// asked for a second time). Reference-counted; each reference handed out is
// released with Release.
#ifndef KEYFERRY_PLUGIN_UNLOCK_PROMPT_H
#define KEYFERRY_PLUGIN_UNLOCK_PROMPT_H

#include "framework/base/cstring.h"
#include "framework/win/event.h"
#include "framework/win/win32.h"

class CUnlockPrompt {
public:
    // Starts the prompt on the host window (which owns the tray icon): with
    // withBalloon, the unlock balloon showing balloonText, and the unlock
    // command only if it is clicked (or cannot be shown); otherwise the
    // unlock command at once. restoreForeground (may be null) gets the
    // foreground back afterwards. The prompt is the current one until it
    // ends. With a reference for the caller; null when no thread can be
    // started.
    static CUnlockPrompt* Start(HWND hostWindow, BOOL withBalloon, const char* balloonText, HWND restoreForeground);
    // The prompt under way, with a reference for the caller; null when none.
    static CUnlockPrompt* Current();

    // Signalled (manual reset) once the prompt has ended; whether the user
    // unlocked is the host's to say.
    HANDLE Done() const { return m_done.Handle(); }
    // Nobody waits any more: ends a balloon's wait at once, and no unlock
    // command is sent after it.
    void Cancel() { m_cancel.SetEvent(); }

    void AddRef();
    void Release();

private:
    CUnlockPrompt(HWND hostWindow, BOOL withBalloon, const char* balloonText, HWND restoreForeground);
    ~CUnlockPrompt() = default;
    CUnlockPrompt(const CUnlockPrompt&) = delete;
    CUnlockPrompt& operator=(const CUnlockPrompt&) = delete;

    static DWORD WINAPI ThreadEntry(void* self);
    void Run();
    // The prompt has ended: it is no longer current, Done() is signalled,
    // and the thread's reference goes.
    void Finish();

    volatile LONG m_references = 1;
    HWND m_hostWindow;
    BOOL m_withBalloon;
    CString m_balloonText;
    HWND m_restoreForeground;
    CEvent m_done{FALSE, TRUE};
    CEvent m_cancel{FALSE, TRUE};
};

#endif
