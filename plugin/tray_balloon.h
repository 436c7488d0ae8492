// Balloons on the host's tray icon, and the host's unlock command.
//
// A CTrayBalloon lives for one balloon. To learn whether the user clicked an
// unlock balloon, it puts TrayBalloonWndProc in front of the host main
// window's procedure for the time of the wait; that procedure runs on the
// host's thread and hands the tray icon's balloon events over through the
// balloon's BalloonOutcome. One unlock balloon of a window is awaited at a
// time, and TrayBalloonWndProc stands in front of a window at most once.
#ifndef KEYFERRY_PLUGIN_TRAY_BALLOON_H
#define KEYFERRY_PLUGIN_TRAY_BALLOON_H

#include <map>

#include "framework/base/critical_section.h"
#include "framework/win/event.h"
#include "framework/win/slim_lock.h"
#include "framework/win/win32.h"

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
// thread that waits.
class BalloonOutcome {
public:
    BalloonOutcome() = default;
    BalloonOutcome(const BalloonOutcome&) = delete;
    BalloonOutcome& operator=(const BalloonOutcome&) = delete;

    // Records clicked (1) or not (0) and wakes the waiter.
    void Signal(BOOL clicked);
    // Waits for a Signal at most kBalloonOutcomeWaitMs, or until cancel (an
    // event, may be null) is signalled, then resets the event. Nonzero when
    // cancel ended the wait.
    BOOL Wait(HANDLE cancel = nullptr);
    // The recorded value; it is 0 again afterwards.
    BOOL Take();

private:
    CCriticalSection m_lock;
    BOOL m_clicked = 0;
    CEvent m_event{FALSE, FALSE};
};

class CTrayBalloon {
public:
    // window owns the host's tray icon.
    explicit CTrayBalloon(HWND window) : m_window(window) {}
    // Steps aside if it still stands in front of the window.
    ~CTrayBalloon();
    CTrayBalloon(const CTrayBalloon&) = delete;
    CTrayBalloon& operator=(const CTrayBalloon&) = delete;

    // Shows a balloon on the host's tray icon: text cut to kBalloonTextMax
    // characters, title to kBalloonTitleMax. Nonzero when the system took it.
    BOOL Show(const char* text, const char* title, UINT displayMs, DWORD iconFlags);
    // Shows the balloon and waits for its outcome (at most
    // kBalloonOutcomeWaitMs, or until cancel, an event that may be null, is
    // signalled) with TrayBalloonWndProc in front of the host window's
    // procedure. Nonzero when it was clicked or could not be shown (or its
    // outcome cannot be caught); 0 when it timed out, was hidden, nobody
    // answered or cancel ended the wait.
    BOOL ShowAndWait(const char* text, const char* title, UINT displayMs, DWORD iconFlags, HANDLE cancel = nullptr);
    // Brings the host window to the foreground and sends it the unlock
    // command; returns once the host has handled it (its dialog closed).
    void UnlockWorkspace();

    HWND m_window;
    BalloonOutcome m_outcome;

private:
    // Makes this the balloon whose outcome the window's events go to,
    // putting TrayBalloonWndProc in front of the window's procedure unless
    // it stands there already. FALSE when another balloon of the window is
    // awaited or the procedure cannot be replaced.
    BOOL StandInFront();
    // Undoes StandInFront: the window's procedure is put back unless
    // another has been put in front of TrayBalloonWndProc meanwhile (which
    // then goes on passing every message through).
    void StepAside();

    bool m_inFront = false;
};

// Where TrayBalloonWndProc stands in front of a window: the procedure it
// replaced, and the balloon whose outcome the window's balloon events set
// (none between waits).
struct TrayWindowHook {
    WNDPROC previousProc = nullptr;
    CTrayBalloon* awaited = nullptr;
};

// Stands in front of the host main window's procedure during a wait: turns
// the tray icon's balloon events into the outcome of the awaited balloon
// and passes every message on to the procedure it replaced, with no lock
// held (that procedure may wait for the agent thread). A window it does not
// stand in front of gets 0, nothing passed on.
LRESULT CALLBACK TrayBalloonWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The windows TrayBalloonWndProc stands in front of, guarded by
// g_balloonsLock; the lock is held only to read or change an entry, never
// across a call into a window procedure (so it need not be recursive, and
// it is one that keeps no handle).
extern std::map<HWND, TrayWindowHook> g_balloonsByWindow;
extern CSlimLock g_balloonsLock;

#endif
