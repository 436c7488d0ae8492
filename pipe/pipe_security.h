// Who may use the Windows OpenSSH agent pipe, and whether its name is free.
// The decisions are pure functions of what the system reported, so that
// the refusals Wine cannot produce (it enforces no pipe DACL, ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE and lets ImpersonateNamedPipeClient yield
// the server's own token) are tested all the same.
#ifndef KEYFERRY_PIPE_PIPE_SECURITY_H
#define KEYFERRY_PIPE_PIPE_SECURITY_H

#include "framework/base/cstring.h"
#include "pipe/process_sids.h"

// The pipe's security descriptor in SDDL: protected DACL, generic all for
// user alone ("D:P(A;;GA;;;S-1-5-...)"). Empty when user is null, not a
// valid SID, or cannot be written as text.
CString PipeSecurityDescriptorText(PSID user);

// The client check on a connection's first request: only the agent
// process's own user. False when either SID is null or not valid.
bool IsAgentUser(PSID clientUser, PSID agentUser);

// Reads the user of the client at the other end of pipe (a server end that
// has read from the client): impersonates it, opens the thread's token,
// reverts, and reads the token's user; every step's result is checked.
// None when any step fails. revertFailed is set when RevertToSelf failed:
// the thread then still runs as the client and must not go on serving.
SidCopy ReadPipeClientUser(HANDLE pipe, bool& revertFailed);

// What the probe of a name says, from WaitNamedPipe's result and, when it
// failed, GetLastError: a name with no instance at all is free; an instance
// ready (TRUE) or all instances busy (ERROR_SEM_TIMEOUT, or any other error
// but "not found") means another process serves it.
bool PipeNameIsServed(BOOL waitResult, DWORD waitError);
// Whether CreateNamedPipe's failure for the first instance (with
// FILE_FLAG_FIRST_PIPE_INSTANCE) says another process holds the name
// (ERROR_ACCESS_DENIED, ERROR_PIPE_BUSY) rather than something else.
bool FirstInstanceRefusedAsTaken(DWORD createError);

// The error box's text for a pipe path another program serves.
CString PipeNameTakenText(const char* path);
// The error box's text for a pipe that could not be made for another reason.
CString PipeNotServedText(const char* path, DWORD error);

#endif
