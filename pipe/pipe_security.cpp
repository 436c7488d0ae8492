#include "pipe/pipe_security.h"

#include "framework/win/win32.h"

#include <sddl.h>

#include "framework/win/win_handle.h"

CString PipeSecurityDescriptorText(PSID user) {
    CString text;
    if (!user || !IsValidSid(user)) return text;
    char* sidText = nullptr;
    if (!ConvertSidToStringSidA(user, &sidText) || !sidText) return text;
    // ConvertSidToStringSidA allocates the text with LocalAlloc, so LocalMemory owns it until
    // Format has copied it.
    LocalMemory sidMemory(sidText);
    text.Format("D:P(A;;GA;;;%s)", sidText);
    return text;
}

bool IsAgentUser(PSID clientUser, PSID agentUser) {
    if (!clientUser || !agentUser || !IsValidSid(clientUser) || !IsValidSid(agentUser)) return false;
    return EqualSid(clientUser, agentUser) != FALSE;
}

SidCopy ReadPipeClientUser(HANDLE pipe, bool& revertFailed) {
    revertFailed = false;
    if (!ImpersonateNamedPipeClient(pipe)) return SidCopy();
    HANDLE tokenValue = nullptr;
    // The thread's token is opened as this process (OpenAsSelf), which
    // needs no right the client may lack.
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &tokenValue);
    KernelHandle token(opened ? tokenValue : nullptr);
    // Reverting comes before the result of the token open is looked at, so a failed open cannot
    // return with the thread still impersonating.
    if (!RevertToSelf()) {
        revertFailed = true;
        return SidCopy();
    }
    if (!opened || !token) return SidCopy();
    return TokenUserSid(token.Get());
}

bool PipeNameIsServed(BOOL waitResult, DWORD waitError) {
    if (waitResult) return true;
    // An error such as access denied counts as served: only "not found" proves that no instance
    // exists.
    return waitError != ERROR_FILE_NOT_FOUND && waitError != ERROR_PATH_NOT_FOUND;
}

bool FirstInstanceRefusedAsTaken(DWORD createError) {
    return createError == ERROR_ACCESS_DENIED || createError == ERROR_PIPE_BUSY;
}

CString PipeNameTakenText(const char* path) {
    CString text;
    text.Format("The named pipe %s is already served by another program.\n"
                "Usually that is Windows' \"OpenSSH Authentication Agent\" service, or another SSH agent "
                "(a password manager's, Pageant's).\n"
                "Stop that program, or choose another pipe name in the Keyferry settings.\n"
                "The Windows OpenSSH agent pipe will be disabled.",
                path);
    return text;
}

CString PipeNotServedText(const char* path, DWORD error) {
    CString text;
    text.Format("Unable to create the named pipe %s (error %lu).\nThe Windows OpenSSH agent pipe will be disabled.",
                path, static_cast<unsigned long>(error));
    return text;
}
