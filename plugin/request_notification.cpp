// The notification step every agent request passes.
#include "request_notification.h"

#include "cstring.h"
#include "host_globals.h"
#include "settings_store.h"
#include "tray_balloon.h"

namespace {
BOOL DatabaseOpen() { return g_hostApi && g_hostApi->IsDatabaseOpen(); }
}  // namespace

BOOL NotifyHostOfRequest(const AgentSettings& settings, const char* clientKind, const char* programPath) {
    const char* kind = clientKind ? clientKind : "";
    CString path(programPath);
    HWND foreground = GetForegroundWindow();
    CTrayBalloon balloon(g_hostMainWindow);
    BOOL result = 1;
    if (DatabaseOpen()) {
        if (settings.m_balloonInfo) {
            CString text = path.IsEmpty() ? CString("Authentication with SSH public key...")
                                          : "Authenticating " + path + " with SSH public key...";
            CString title;
            title.Format("SSH pubkey authentication [%s]", kind);
            balloon.Show(text, title, kInfoBalloonMs, kBalloonInfoIcon);
        }
    } else {
        if (settings.m_balloonReq) {
            CString text;
            text.Format("[%s] ", kind);
            text += path.IsEmpty() ? CString("An application requested SSH pubkey authentication")
                                   : path + " requested SSH pubkey authentication";
            text += "\nClick here to unlock workspace...";
            // A click asks the host at once, whether or not it is still locked.
            if (balloon.ShowAndWait(text, "KeePass password required", kUnlockBalloonMs, kBalloonInfoIcon))
                balloon.UnlockWorkspace();
        } else {
            balloon.UnlockWorkspace();
        }
        if (foreground) SetForegroundWindow(foreground);
        result = DatabaseOpen();
    }
    return result;
}

const AgentWindowHooks kHostAgentWindowHooks = {LoadAgentSettings, NotifyHostOfRequest};
