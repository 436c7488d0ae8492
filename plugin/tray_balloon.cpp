#include "tray_balloon.h"

#include <cstddef>
#include <cstring>

#include "host_api.h"
#include <shellapi.h>

std::map<HWND, CTrayBalloon*> g_balloonsByWindow;
CCriticalSection g_balloonsLock;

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

void BalloonOutcome::Wait() {
    m_event.Wait(kBalloonOutcomeWaitMs);
    m_event.ResetEvent();
}

BOOL BalloonOutcome::Take() {
    CSingleLock lock(m_lock);
    BOOL clicked = m_clicked;
    m_clicked = 0;
    return clicked;
}

CTrayBalloon::CTrayBalloon(HWND window) : m_window(window) {
    CSingleLock lock(g_balloonsLock);
    g_balloonsByWindow[window] = this;
}

CTrayBalloon::~CTrayBalloon() {
    CSingleLock lock(g_balloonsLock);
    g_balloonsByWindow.erase(m_window);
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

BOOL CTrayBalloon::ShowAndWait(const char* text, const char* title, UINT displayMs, DWORD iconFlags) {
    m_previousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TrayBalloonWndProc)));
    BOOL shown = Show(text, title, displayMs, iconFlags);
    if (shown) m_outcome.Wait();
    SetWindowLongPtrA(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previousProc));
    BOOL clicked = m_outcome.Take();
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
    // Held throughout, the previous procedure included, so the balloon
    // cannot go while its procedure is in use.
    CSingleLock lock(g_balloonsLock);
    auto found = g_balloonsByWindow.find(window);
    if (found == g_balloonsByWindow.end()) return 0;
    CTrayBalloon* balloon = found->second;
    if (message == kHostTrayCallbackMessage) {
        if (lParam == kBalloonHidden || lParam == kBalloonTimedOut) balloon->m_outcome.Signal(0);
        else if (lParam == kBalloonUserClicked) balloon->m_outcome.Signal(1);
    }
    return CallWindowProcA(balloon->m_previousProc, window, message, wParam, lParam);
}
