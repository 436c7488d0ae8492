// The step every agent request passes before it is answered, shown on the
// host: an information balloon on the host's tray icon while the database
// is open; while it is locked, an unlock balloon or the host's unlock
// dialog at once.
#ifndef KEYFERRY_PLUGIN_REQUEST_NOTIFICATION_H
#define KEYFERRY_PLUGIN_REQUEST_NOTIFICATION_H

#include "channel/agent_settings.h"
#include "transport/agent_window_hooks.h"

// clientKind is "putty", "cygwin" or "openssh"; programPath is the requesting
// program's path or empty; request (length bytes) the request when the
// channel has it, else null: a sign request through a held certificate
// names it in the balloons (' with certificate "KEY ID"'). Nonzero: answer
// the request (the database is open, or was unlocked by the dialog). Needs
// g_hostApi and g_hostMainWindow. On the agent thread only.
//
// While the workspace is locked, the request waits for the unlock prompt
// under way (CUnlockPrompt), or starts one: one balloon, one dialog for all
// the requests that come while it lasts, which queue up behind the first
// (nothing is handled during the wait) and are then served in order on its
// outcome: answered once the workspace is open, refused without asking
// again when it is still locked, until the agent thread has served the
// queue (NotifyAgentIdle). stop (manual-reset, may be null) ends the wait at
// once with 0, and every request after it.
BOOL NotifyHostOfRequest(const AgentSettings& settings, const char* clientKind, const char* programPath,
                         const unsigned char* request, int length, HANDLE stop);
// The agent thread has served every queued request: the next locked one
// asks the user again.
void NotifyAgentIdle();

// What the plug-in gives the agent thread: LoadAgentSettings,
// NotifyHostOfRequest and NotifyAgentIdle.
extern const AgentWindowHooks kHostAgentWindowHooks;

#endif
