// The SIDs the agent's channels check their clients against: the user of
// this process's token and the owner of the process object (the owner rule
// of the WM_COPYDATA mappings), and the user of any token (a pipe client's).
#ifndef KEYFERRY_PIPE_PROCESS_SIDS_H
#define KEYFERRY_PIPE_PROCESS_SIDS_H

#include "framework/win/win_handle.h"

// A SID copied into a block of the memory helpers (AllocArray), released
// with FreeMemory.
struct SidCopyTraits {
    using Type = PSID;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type sid) { return sid != nullptr; }
    static void Close(Type sid);
};
using SidCopy = UniqueHandle<SidCopyTraits>;

// The user SID (TokenUser) of token, which must allow TOKEN_QUERY, copied;
// none when it cannot be read.
SidCopy TokenUserSid(HANDLE token);
// The user SID of the current process's access token (TokenUser), copied;
// none when the process, its token or the token's user cannot be read.
// Read anew on every call.
SidCopy GetUserSid();
// The owner SID of the current process object (GetSecurityInfo), copied;
// none when it cannot be read. Read anew on every call.
SidCopy GetDefaultOwnerSid();

// The owner rule of the Windows channel: a mapping is answered only when its
// owner equals the process's user SID or its default owner SID. Any null
// argument, or an owner that is not a valid SID, is refused.
bool IsAcceptedMappingOwner(PSID owner, PSID userSid, PSID defaultOwnerSid);

// Reads the owner of a kernel object (a file mapping) and applies the owner
// rule with SIDs read now. False when the owner or either SID cannot be read.
bool MappingOwnerIsAccepted(HANDLE mapping);

#endif
