// The step every agent request passes before it is answered, shown on the
// host: an information balloon on the host's tray icon while the database
// is open; while it is locked, an unlock balloon or the host's unlock
// dialog at once.
#ifndef KEYFERRY_PLUGIN_REQUEST_NOTIFICATION_H
#define KEYFERRY_PLUGIN_REQUEST_NOTIFICATION_H

#include "agent_settings.h"
#include "agent_window_hooks.h"

// clientKind is "putty" or "cygwin"; programPath is the requesting
// program's path or empty. Nonzero: answer the request (the database is
// open, or was unlocked by the dialog). Needs g_hostApi and
// g_hostMainWindow; waits for the balloon or the dialog.
BOOL NotifyHostOfRequest(const AgentSettings& settings, const char* clientKind, const char* programPath);

// What the plug-in gives the agent thread: LoadAgentSettings and
// NotifyHostOfRequest.
extern const AgentWindowHooks kHostAgentWindowHooks;

#endif
