// The settings an agent window works with for its whole life: the balloon
// choices, the Cygwin/MSYS socket emulation, the Windows OpenSSH pipe and
// whether the database's keys ask before each use.
// The plug-in reads them from the host's configuration store
// (settings_store.h); a record left as made holds the defaults below.
#ifndef KEYFERRY_CHANNEL_AGENT_SETTINGS_H
#define KEYFERRY_CHANNEL_AGENT_SETTINGS_H

#include "framework/base/cstring.h"

constexpr int kDefaultBalloonReq = 1;
constexpr int kDefaultBalloonInfo = 1;
constexpr int kDefaultCygwinEnable = 0;
// Off by default: the name is shared with Windows' own "OpenSSH
// Authentication Agent" service and other agents.
constexpr int kDefaultPipeEnable = 0;
inline constexpr char kDefaultPipeName[] = "openssh-ssh-agent";
// Off by default: the database's keys are used without asking.
constexpr int kDefaultConfirmUse = 0;

struct AgentSettings {
    // Flags: any nonzero value is set.
    int m_balloonReq = kDefaultBalloonReq;      // locked workspace: ask by balloon first (else the unlock dialog at once)
    int m_balloonInfo = kDefaultBalloonInfo;    // unlocked: an information balloon per request
    int m_cygwinEnable = kDefaultCygwinEnable;  // run the Cygwin/MSYS socket emulation
    CString m_sockPath;                         // its socket file; empty by default
    int m_pipeEnable = kDefaultPipeEnable;      // serve the Windows OpenSSH agent pipe
    CString m_pipeName = kDefaultPipeName;      // its bare name: the pipe is \\.\pipe\NAME
    int m_confirmUse = kDefaultConfirmUse;      // the database's keys ask the user before each use
};

#endif
