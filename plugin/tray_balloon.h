// Balloons on the host's tray icon, and the host's unlock command.
//
// A CTrayBalloon lives for one request notification on the agent thread.
// To learn whether the user clicked an unlock balloon, it puts
// TrayBalloonWndProc in front of the host main window's procedure for the
// time of the wait; that procedure runs on the host's thread and hands the
// tray icon's balloon events over through the balloon's BalloonOutcome.
#ifndef KEYFERRY_PLUGIN_TRAY_BALLOON_H
#define KEYFERRY_PLUGIN_TRAY_BALLOON_H

#include <map>

#include "critical_section.h"
#include "event.h"
#include "win32.h"

#include <shellapi.h>  // after the Windows headers it needs

// Display times of the two balloons, and the longest wait for the outcome
// of an unlock balloon.
constexpr UINT kInfoBalloonMs = 3000;
constexpr UINT kUnlockBalloonMs = 5000;
constexpr DWORD kBalloonOutcomeWaitMs = 40000;
// The balloon's icon: information.
constexpr DWORD kBalloonInfoIcon = NIIF_INFO;
// Balloon events the tray icon reports in the second message parameter.
constexpr LPARAM kBalloonHidden = NIN_BALLOONHIDE;
constexpr LPARAM kBalloonTimedOut = NIN_BALLOONTIMEOUT;
constexpr LPARAM kBalloonUserClicked = NIN_BALLOONUSERCLICK;
static_assert(kBalloonInfoIcon == 1 && kBalloonHidden == 1027 && kBalloonTimedOut == 1028 &&
                  kBalloonUserClicked == 1029,
              "the values the shell sends");
// The balloon fields' capacities less their terminators.
constexpr int kBalloonTextMax = 254;
constexpr int kBalloonTitleMax = 62;

// How an awaited balloon ended: set on the host's thread, read on the
// agent thread.
class BalloonOutcome {
public:
    BalloonOutcome() = default;
    BalloonOutcome(const BalloonOutcome&) = delete;
    BalloonOutcome& operator=(const BalloonOutcome&) = delete;

    // Records clicked (1) or not (0) and wakes the waiter.
    void Signal(BOOL clicked);
    // Waits for a Signal at most kBalloonOutcomeWaitMs, then resets the event.
    void Wait();
    // The recorded value; it is 0 again afterwards.
    BOOL Take();

private:
    CCriticalSection m_lock;
    BOOL m_clicked = 0;
    CEvent m_event{FALSE, FALSE};
};

class CTrayBalloon {
public:
    // Enters itself in g_balloonsByWindow under window (replacing an entry
    // for the same window). window owns the host's tray icon.
    explicit CTrayBalloon(HWND window);
    // Removes the entry for its window, whoever put it there.
    ~CTrayBalloon();
    CTrayBalloon(const CTrayBalloon&) = delete;
    CTrayBalloon& operator=(const CTrayBalloon&) = delete;

    // Shows a balloon on the host's tray icon: text cut to kBalloonTextMax
    // characters, title to kBalloonTitleMax. Nonzero when the system took it.
    BOOL Show(const char* text, const char* title, UINT displayMs, DWORD iconFlags);
    // Shows the balloon and waits for its outcome (at most
    // kBalloonOutcomeWaitMs) with TrayBalloonWndProc in front of the host
    // window's procedure. Nonzero when it was clicked or could not be shown.
    BOOL ShowAndWait(const char* text, const char* title, UINT displayMs, DWORD iconFlags);
    // Brings the host window to the foreground and sends it the unlock
    // command; returns once the host has handled it (its dialog closed).
    void UnlockWorkspace();

    HWND m_window;
    BalloonOutcome m_outcome;
    WNDPROC m_previousProc = nullptr;
};

// Stands in front of the host main window's procedure during a wait: under
// g_balloonsLock, turns the tray icon's balloon events into the outcome of
// the window's CTrayBalloon and passes every message on to the procedure it
// replaced. A window without a registered balloon gets 0, nothing passed on.
LRESULT CALLBACK TrayBalloonWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The active balloons by window, guarded by g_balloonsLock.
extern std::map<HWND, CTrayBalloon*> g_balloonsByWindow;
extern CCriticalSection g_balloonsLock;

#endif
