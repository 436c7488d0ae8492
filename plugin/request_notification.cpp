// The notification step every agent request passes.
#include "plugin/request_notification.h"

#include "framework/cstring.h"
#include "plugin/host_globals.h"
#include "framework/scoped_count.h"
#include "plugin/settings_store.h"
#include "plugin/tray_balloon.h"
#include "plugin/unlock_prompt.h"

namespace {
BOOL DatabaseOpen() { return g_hostApi && g_hostApi->IsDatabaseOpen(); }

bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Agent-thread state (one agent thread at a time). A prompt ended with the
// workspace still locked: the requests that queued up during it are refused
// without asking again, until the agent thread has served them all
// (NotifyAgentIdle).
bool g_refusingQueued = false;
// Notification steps under way: more than one only when a request came in
// while an information balloon was being shown (the shell call handles
// messages sent to the agent meanwhile).
int g_notifyDepth = 0;

// Waits for the unlock outcome: the prompt under way, or a new one. Nonzero
// when the workspace is open afterwards.
BOOL AwaitUnlock(const AgentSettings& settings, const char* kind, const CString& path, HANDLE stop) {
    // Every locked request waits for the prompt under way instead of
    // starting its own.
    CUnlockPrompt* prompt = CUnlockPrompt::Current();
    if (!prompt) {
        if (g_refusingQueued) return 0;
        CString text;
        text.Format("[%s] ", kind);
        text += path.IsEmpty() ? CString("An application requested SSH pubkey authentication")
                               : path + " requested SSH pubkey authentication";
        text += "\nClick here to unlock workspace...";
        prompt = CUnlockPrompt::Start(g_hostMainWindow, settings.m_balloonReq, text, GetForegroundWindow());
        if (!prompt) return 0;
    }
    HANDLE handles[2] = {prompt->Done(), stop};
    DWORD wait = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, INFINITE);
    BOOL result = 0;
    if (wait == WAIT_OBJECT_0) {
        result = DatabaseOpen();
        if (!result) {
            g_refusingQueued = true;
            // The thread's loop sees that it has served the queue only when
            // it gets a message of its own (the queued requests come first).
            PostThreadMessageA(GetCurrentThreadId(), WM_NULL, 0, 0);
        }
    } else {
        prompt->Cancel();  // stopped, or the wait failed: nobody waits for it
    }
    prompt->Release();
    return result;
}
}  // namespace

BOOL NotifyHostOfRequest(const AgentSettings& settings, const char* clientKind, const char* programPath,
                         HANDLE stop) {
    if (Signalled(stop)) return 0;
    ScopedCount underWay(g_notifyDepth);
    const char* kind = clientKind ? clientKind : "";
    CString path(programPath);
    if (DatabaseOpen()) {
        // One balloon at a time: a request that came in while one is being
        // shown goes without.
        if (settings.m_balloonInfo && g_notifyDepth == 1) {
            CString text = path.IsEmpty() ? CString("Authentication with SSH public key...")
                                          : "Authenticating " + path + " with SSH public key...";
            CString title;
            title.Format("SSH pubkey authentication [%s]", kind);
            CTrayBalloon balloon(g_hostMainWindow);
            balloon.Show(text, title, kInfoBalloonMs, kBalloonInfoIcon);
        }
        return 1;
    }
    return AwaitUnlock(settings, kind, path, stop);
}

void NotifyAgentIdle() { g_refusingQueued = false; }

const AgentWindowHooks kHostAgentWindowHooks = {LoadAgentSettings, NotifyHostOfRequest, NotifyAgentIdle};
