// The confirmation step: a request for a key that asks before use waits for
// the user's answer in the one queue of the agent thread, in the order the
// requests came, one dialog (CConfirmPrompt) at a time. Requests that need
// no confirmation pass at once, so that the pipe and the Cygwin emulation
// (whose requests wait through their waiters) are served meanwhile; a
// WM_COPYDATA request waits in the step itself, answering the waiters ahead
// of it as their turns come.
//
// "Allow this program until the workspace is locked" is remembered for that
// running process (its id and start time). Locking the workspace, closing
// the database, switching the agent off and quitting end every remembered
// approval and refuse what waits, with the dialog closed.
#ifndef KEYFERRY_PLUGIN_CONFIRM_QUEUE_H
#define KEYFERRY_PLUGIN_CONFIRM_QUEUE_H

#include "channel/agent_settings.h"
#include "transport/agent_window_hooks.h"

// The hooks (agent thread): AgentWindowHooks::confirmRequest, forgetWaiter
// and agentStopping.
int ConfirmKeyUse(const AgentSettings& settings, const ConfirmQuestion& question, CRequestWaiter* waiter,
                  HANDLE stop);
void ForgetConfirmWaiter(CRequestWaiter* waiter);
// The agent stops: what waits is refused, the dialog closed, the approvals
// end.
void StopConfirmations();
// What waits is refused and its dialog closed (the stop event, a lock).
void EndConfirmations();
// The workspace was seen locked (agent thread): what waits is refused, the
// approvals end.
void ConfirmWorkspaceLocked();
// Any thread: the remembered approvals end (the database was opened or
// unlocked anew).
void ForgetProgramApprovals();

#endif
