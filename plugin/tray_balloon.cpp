#include "plugin/tray_balloon.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "plugin/host_api.h"
#include <shellapi.h>

std::map<HWND, TrayWindowHook> g_balloonsByWindow;
CSlimLock g_balloonsLock;

namespace {
// The structure as far as the balloon's GUID: what every shell that shows
// balloons understands.
constexpr DWORD kNotifyIconDataSize = 504;
static_assert(offsetof(NOTIFYICONDATAA, guidItem) + sizeof(GUID) == kNotifyIconDataSize,
              "NOTIFYICONDATAA layout up to guidItem");

void CopyCut(char* out, const char* text, size_t maxLength) {
    size_t length = text ? std::strlen(text) : 0;
    if (length > maxLength) length = maxLength;
    if (length) std::memcpy(out, text, length);
    out[length] = 0;
}
}  // namespace

void BalloonOutcome::Signal(BOOL clicked) {
    {
        CSingleLock lock(m_lock);
        m_clicked = clicked;
    }
    m_event.SetEvent();
}

BOOL BalloonOutcome::Wait(HANDLE cancel) {
    HANDLE handles[2] = {m_event.Handle(), cancel};
    DWORD wait = WaitForMultipleObjects(cancel ? 2 : 1, handles, FALSE, kBalloonOutcomeWaitMs);
    m_event.ResetEvent();
    return wait == WAIT_OBJECT_0 + 1 ? 1 : 0;
}

BOOL BalloonOutcome::Take() {
    CSingleLock lock(m_lock);
    BOOL clicked = m_clicked;
    m_clicked = 0;
    return clicked;
}

CTrayBalloon::~CTrayBalloon() { StepAside(); }

BOOL CTrayBalloon::StandInFront() {
    std::lock_guard<CSlimLock> lock(g_balloonsLock);
    auto found = g_balloonsByWindow.find(m_window);
    if (found != g_balloonsByWindow.end()) {
        if (found->second.awaited) return FALSE;
        found->second.awaited = this;  // the procedure stands there already
    } else {
        // Entered before the procedure is replaced: the first message may
        // come at once.
        TrayWindowHook& hook = g_balloonsByWindow[m_window];
        hook.awaited = this;
        hook.previousProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(m_window, GWLP_WNDPROC));
        LONG_PTR replaced =
            SetWindowLongPtrA(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc));
        if (!replaced || reinterpret_cast<WNDPROC>(replaced) == &TrayBalloonWndProc) {
            g_balloonsByWindow.erase(m_window);
            return FALSE;
        }
        hook.previousProc = reinterpret_cast<WNDPROC>(replaced);
    }
    m_inFront = true;
    return TRUE;
}

void CTrayBalloon::StepAside() {
    if (!m_inFront) return;
    m_inFront = false;
    std::lock_guard<CSlimLock> lock(g_balloonsLock);
    auto found = g_balloonsByWindow.find(m_window);
    if (found == g_balloonsByWindow.end()) return;
    if (found->second.awaited == this) found->second.awaited = nullptr;
    if (GetWindowLongPtrA(m_window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc)) return;
    SetWindowLongPtrA(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(found->second.previousProc));
    g_balloonsByWindow.erase(found);
}

BOOL CTrayBalloon::Show(const char* text, const char* title, UINT displayMs, DWORD iconFlags) {
    NOTIFYICONDATAA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = kNotifyIconDataSize;
    data.hWnd = m_window;
    data.uID = kHostTrayIconId;
    data.uFlags = NIF_INFO;
    CopyCut(data.szInfo, text, kBalloonTextMax);
    CopyCut(data.szInfoTitle, title, kBalloonTitleMax);
    data.uTimeout = displayMs;
    data.dwInfoFlags = iconFlags;
    return Shell_NotifyIconA(NIM_MODIFY, &data);
}

BOOL CTrayBalloon::ShowAndWait(const char* text, const char* title, UINT displayMs, DWORD iconFlags,
                               HANDLE cancel) {
    // Without the procedure in front nobody would hear of a click: the
    // balloon is then as good as one that cannot be shown.
    BOOL inFront = StandInFront();
    BOOL shown = inFront && Show(text, title, displayMs, iconFlags);
    BOOL cancelled = shown ? m_outcome.Wait(cancel) : 0;
    StepAside();
    BOOL clicked = m_outcome.Take();
    if (cancelled) return 0;
    return (!shown || clicked) ? 1 : 0;
}

void CTrayBalloon::UnlockWorkspace() {
    DWORD hostThread = GetWindowThreadProcessId(m_window, nullptr);
    DWORD self = GetCurrentThreadId();
    AttachThreadInput(self, hostThread, TRUE);
    SetForegroundWindow(m_window);
    AttachThreadInput(self, hostThread, FALSE);
    // Whether the user unlocked is the host's to say afterwards.
    SendMessageA(m_window, WM_COMMAND, kHostUnlockCommand, 0);
}

LRESULT CALLBACK TrayBalloonWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC previous = nullptr;
    {
        // The awaited balloon cannot go while the lock is held: it steps
        // aside under the lock. Signal only sets an event.
        std::lock_guard<CSlimLock> lock(g_balloonsLock);
        auto found = g_balloonsByWindow.find(window);
        if (found == g_balloonsByWindow.end()) return 0;
        previous = found->second.previousProc;
        CTrayBalloon* balloon = found->second.awaited;
        if (balloon && message == kHostTrayCallbackMessage) {
            if (lParam == kBalloonHidden || lParam == kBalloonTimedOut) balloon->m_outcome.Signal(0);
            else if (lParam == kBalloonUserClicked) balloon->m_outcome.Signal(1);
        }
    }
    // Never itself: StandInFront does not record it as the procedure it replaced.
    return CallWindowProcA(previous, window, message, wParam, lParam);
}
