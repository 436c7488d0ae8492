/*
 * Runs one confirmation dialog on its own thread and keeps the answer for the caller. Start
 * creates the prompt and the thread, Run shows the dialog and Finish stores the answer;
 * ThreadEntry then signals m_done, posts the notification and drops the thread's reference. Cancel
 * may come from another thread at any stage, so it sets an event that is checked before, during
 * and at the end of the dialog, and also posts a message to a dialog already open.
 */
#include "plugin/confirm_prompt.h"

#include "framework/win/dialog.h"
#include "framework/win/win_handle.h"
#include "resources/resource_ids.h"

namespace {
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 250;
constexpr UINT kCancelMessage = WM_APP + 0x31;
}  // namespace

class CConfirmDialog : public CDialog {
public:
    explicit CConfirmDialog(CConfirmPrompt& prompt) : CDialog(IDD_CONFIRM), m_prompt(prompt) {}

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        const ConfirmText& text = m_prompt.m_text;
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_PROGRAM, text.program);
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_PATH, text.path);
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_CHANNEL, text.channel);
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_KEY, text.key);
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_FINGERPRINT, text.fingerprint);
        EnableWindow(GetDlgItem(IDC_CONFIRM_ALLOW_PROGRAM), text.canRemember ? TRUE : FALSE);
        m_deadline = GetTickCount64() + static_cast<ULONGLONG>(kConfirmSeconds) * 1000;
        ShowTimeLeft();
        SetTimer(m_hWnd, kTickTimer, kTickMs, nullptr);
        // Stored before m_cancel is looked at, while Cancel sets the event before it reads
        // m_dialog. Whichever side comes first, one of them posts the message and no cancel is
        // lost.
        m_prompt.m_dialog = m_hWnd;
        // A cancel that came before the window existed.
        if (m_prompt.m_cancel.Wait(0) == WAIT_OBJECT_0) PostMessageA(m_hWnd, kCancelMessage, 0, 0);
        // To the front, whatever had the focus: the user must see who asks.
        SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(m_hWnd);
        SetFocus(GetDlgItem(IDCANCEL));
        return FALSE;  // the focus is set: Deny
    }
    void OnOK() override {}  // Enter presses the default button, Deny, through IDCANCEL
    void OnCancel() override { Finish(ConfirmAnswer::kDeny); }
    BOOL OnMessage(UINT message, WPARAM wParam, LPARAM) override {
        if (message == WM_TIMER && wParam == kTickTimer) {
            // Measured against the clock, not by counting ticks, because WM_TIMER messages can
            // come late or be merged.
            if (GetTickCount64() >= m_deadline) {
                Finish(ConfirmAnswer::kDeny);
            } else {
                ShowTimeLeft();
            }
            return TRUE;
        }
        if (message == kCancelMessage) {
            Finish(ConfirmAnswer::kDeny);
            return TRUE;
        }
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == IDC_CONFIRM_ALLOW) {
                Finish(ConfirmAnswer::kAllow);
                return TRUE;
            }
            if (LOWORD(wParam) == IDC_CONFIRM_ALLOW_PROGRAM && m_prompt.m_text.canRemember) {
                Finish(ConfirmAnswer::kAllowProgram);
                return TRUE;
            }
        }
        return FALSE;
    }

private:
    void ShowTimeLeft() {
        const ULONGLONG now = GetTickCount64();
        // Rounds up: 1 ms left gives (1 + 999) / 1000 = 1, so 0 shows only at the deadline. Past
        // it the unsigned subtraction would wrap, hence the comparison first.
        const unsigned left = now >= m_deadline ? 0 : static_cast<unsigned>((m_deadline - now + 999) / 1000);
        CString text;
        text.Format("Denied in %u s unless you answer.", left);
        SetDlgItemTextA(m_hWnd, IDC_CONFIRM_TIME_LEFT, text);
    }
    void Finish(ConfirmAnswer answer) {
        // Another message, such as a posted cancel, can still arrive before the dialog has closed;
        // the first outcome stands.
        if (m_finished) return;
        m_finished = true;
        // A cancel (the workspace locked, the agent stopping) wins over a
        // click that came at the same moment.
        m_prompt.m_answer = m_prompt.m_cancel.Wait(0) == WAIT_OBJECT_0 ? ConfirmAnswer::kDeny : answer;
        KillTimer(m_hWnd, kTickTimer);
        m_prompt.m_dialog = nullptr;
        // The same code serves each outcome, since Run tests only for -1 and the answer is in
        // m_answer.
        EndDialog(IDCANCEL);
    }

    CConfirmPrompt& m_prompt;
    ULONGLONG m_deadline = 0;
    bool m_finished = false;
};

CConfirmPrompt::CConfirmPrompt(const ConfirmText& text, HWND notifyWindow, UINT notifyMessage)
    : m_text(text), m_notifyWindow(notifyWindow), m_notifyMessage(notifyMessage) {}

CConfirmPrompt* CConfirmPrompt::Start(const ConfirmText& text, HWND notifyWindow, UINT notifyMessage) {
    CConfirmPrompt* prompt = new CConfirmPrompt(text, notifyWindow, notifyMessage);
    if (!prompt->m_done.IsValid() || !prompt->m_cancel.IsValid()) {
        prompt->Release();
        return nullptr;
    }
    // Taken before the thread exists, because it may run to its end and release before
    // CreateThread returns.
    prompt->AddRef();  // the thread's
    KernelHandle thread(CreateThread(nullptr, 0, &CConfirmPrompt::ThreadEntry, prompt, 0, nullptr));
    if (!thread) {
        // Drops the thread's reference and then the caller's; the second call deletes the prompt.
        prompt->Release();
        prompt->Release();
        return nullptr;
    }
    return prompt;
}

void CConfirmPrompt::Cancel() {
    m_cancel.SetEvent();
    HWND dialog = m_dialog;
    if (dialog) PostMessageA(dialog, kCancelMessage, 0, 0);
}

void CConfirmPrompt::AddRef() { InterlockedIncrement(&m_references); }

void CConfirmPrompt::Release() {
    if (InterlockedDecrement(&m_references) == 0) delete this;
}

DWORD WINAPI CConfirmPrompt::ThreadEntry(void* self) {
    // The module stays loaded until this thread has left its code.
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&CConfirmPrompt::ThreadEntry),
                       &module);
    CConfirmPrompt* prompt = static_cast<CConfirmPrompt*>(self);
    prompt->Run();
    // Signalled before the message is posted, because the queue's handler ignores the message
    // unless Done() is set. Release comes last, as it may delete the prompt.
    prompt->m_done.SetEvent();
    if (prompt->m_notifyWindow) PostMessageA(prompt->m_notifyWindow, prompt->m_notifyMessage, 0, 0);
    prompt->Release();
    // Frees the module and ends the thread in one call; after a plain FreeLibrary the code to
    // return to might be unmapped.
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

void CConfirmPrompt::Run() {
    // Cancelled before the dialog opened: m_answer still holds its initial kDeny.
    if (m_cancel.Wait(0) == WAIT_OBJECT_0) return;
    CConfirmDialog dialog(*this);
    // With -1 no dialog was shown and nobody answered, which counts as a refusal.
    if (dialog.DoModal() == -1) m_answer = ConfirmAnswer::kDeny;
}
