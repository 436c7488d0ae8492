// CConfirmPrompt: the dialog that asks the user whether a program may use a
// key that asks before use, run on a thread of its own so that the agent
// thread goes on serving while it is open. It names the program (its name,
// process id and path), the channel, the key's comment and its SHA256
// fingerprint; its buttons are Allow, "Allow this program until the
// workspace is locked" and Deny (the default). It comes to the front and
// closes as a refusal after kConfirmSeconds.
//
// The thread holds a reference to the object and one to the module, so
// neither goes before it has ended; when it ends it posts notifyMessage to
// notifyWindow (the agent thread's queue), and Done() is signalled.
// Reference-counted; each reference handed out is released with Release.
#ifndef KEYFERRY_PLUGIN_CONFIRM_PROMPT_H
#define KEYFERRY_PLUGIN_CONFIRM_PROMPT_H

#include "framework/base/cstring.h"
#include "framework/win/event.h"
#include "framework/win/win32.h"

// How long the dialog waits for the user before it refuses.
constexpr int kConfirmSeconds = 30;

enum class ConfirmAnswer {
    kDeny,          // Deny, closed, timed out or cancelled
    kAllow,         // this request
    kAllowProgram,  // this request and the program's others until the workspace is locked
};

// What the dialog shows.
struct ConfirmText {
    CString program;      // "ssh.exe (process 4242) asks to use a key"
    CString path;         // the program's path, or what is known of it
    CString channel;      // "Channel: ..."
    CString key;          // "Key: COMMENT"
    CString fingerprint;  // "SHA256:..."
    bool canRemember = false;  // the process's start time is known: the second button is enabled
};

class CConfirmPrompt {
public:
    // Starts the dialog; null when no thread could be started. With a
    // reference for the caller.
    static CConfirmPrompt* Start(const ConfirmText& text, HWND notifyWindow, UINT notifyMessage);

    // Signalled (manual reset) once the dialog has gone and Answer() holds.
    HANDLE Done() const { return m_done.Handle(); }
    ConfirmAnswer Answer() const { return m_answer; }
    // Closes the dialog as a refusal (also one not shown yet).
    void Cancel();

    void AddRef();
    void Release();

private:
    CConfirmPrompt(const ConfirmText& text, HWND notifyWindow, UINT notifyMessage);
    ~CConfirmPrompt() = default;
    CConfirmPrompt(const CConfirmPrompt&) = delete;
    CConfirmPrompt& operator=(const CConfirmPrompt&) = delete;

    static DWORD WINAPI ThreadEntry(void* self);
    void Run();

    friend class CConfirmDialog;
    volatile LONG m_references = 1;
    ConfirmText m_text;
    HWND m_notifyWindow;
    UINT m_notifyMessage;
    ConfirmAnswer m_answer = ConfirmAnswer::kDeny;
    CEvent m_done{FALSE, TRUE};
    CEvent m_cancel{FALSE, TRUE};
    volatile HWND m_dialog = nullptr;  // while it is shown
};

#endif
