// The notification step every agent request passes.
#include "plugin/request_notification.h"

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "plugin/host_globals.h"
#include "framework/base/scoped_count.h"
#include "plugin/settings_store.h"
#include "plugin/tray_balloon.h"
#include "plugin/unlock_prompt.h"
#include "plugin/confirm_queue.h"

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

// '"KEY ID"' when the request is a sign request through a held
// certificate, else empty.
CString QuotedCertificateKeyId(const unsigned char* request, int length) {
    CString keyId;
    if (!GetAgentCore()->SignRequestCertificate(request, length, &keyId)) return CString();
    return "\"" + keyId + "\"";
}

// Waits for the unlock outcome: the prompt under way, or a new one. Nonzero
// when the workspace is open afterwards.
BOOL AwaitUnlock(const AgentSettings& settings, const char* kind, const CString& path, const CString& certificate,
                 const char* asksText, HANDLE stop) {
    // Every locked request waits for the prompt under way instead of
    // starting its own.
    CUnlockPrompt* prompt = CUnlockPrompt::Current();
    if (!prompt) {
        if (g_refusingQueued) return 0;
        CString text;
        text.Format("[%s] ", kind);
        text += path.IsEmpty() ? CString("An application requested SSH pubkey authentication")
                               : path + " requested SSH pubkey authentication";
        if (!certificate.IsEmpty()) text += " with certificate " + certificate;
        text += asksText;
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
                         const unsigned char* request, int length, HANDLE stop) {
    if (Signalled(stop)) return 0;
    ScopedCount underWay(g_notifyDepth);
    const char* kind = clientKind ? clientKind : "";
    CString path(programPath);
    // A certificate is named with its key id: which of a user's
    // identities is at work (the key alone is named no further).
    const bool balloon = settings.m_balloonInfo || settings.m_balloonReq;
    const CString certificate = balloon && request ? QuotedCertificateKeyId(request, length) : CString();
    // A key that asks before use says so: the dialog follows.
    const bool asks = balloon && request && GetAgentCore()->RequestNeedsConfirmation(request, length, nullptr);
    const char* asksText = asks ? " (a key that asks before use)" : "";
    if (DatabaseOpen()) {
        // One balloon at a time: a request that came in while one is being
        // shown goes without.
        if (settings.m_balloonInfo && g_notifyDepth == 1) {
            const CString with = certificate.IsEmpty() ? CString(" with SSH public key...")
                                                       : " with SSH certificate " + certificate + "...";
            CString text = path.IsEmpty() ? CString("Authentication") + with : "Authenticating " + path + with;
            text += asksText;
            CString title;
            title.Format("SSH pubkey authentication [%s]", kind);
            CTrayBalloon balloon(g_hostMainWindow);
            balloon.Show(text, title, kInfoBalloonMs, kBalloonInfoIcon);
        }
        return 1;
    }
    // Locked: what waits for a confirmation is refused and the approvals
    // end; the unlock prompt comes first, then the confirmation.
    ConfirmWorkspaceLocked();
    return AwaitUnlock(settings, kind, path, certificate, asksText, stop);
}

void NotifyAgentIdle() { g_refusingQueued = false; }

const AgentWindowHooks kHostAgentWindowHooks = {LoadAgentSettings,  NotifyHostOfRequest, NotifyAgentIdle,
                                                 ConfirmKeyUse,      ForgetConfirmWaiter, StopConfirmations};
