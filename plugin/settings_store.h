// The plug-in's four persisted settings and where they live in the host's
// configuration store.
#ifndef KEYFERRY_PLUGIN_AGENT_SETTINGS_H
#define KEYFERRY_PLUGIN_AGENT_SETTINGS_H

#include "cstring.h"

inline constexpr char kSettingBalloonReq[] = "Keyferry_BalloonReq";
inline constexpr char kSettingBalloonInfo[] = "Keyferry_BalloonInfo";
inline constexpr char kSettingCygwinEnable[] = "Keyferry_CygwinEnable";
inline constexpr char kSettingSockPath[] = "Keyferry_SockPath";

// Longest socket path the store hands out (its 2048-byte buffer less the
// terminator).
constexpr int kSockPathMaxLength = 2047;

struct AgentSettings {
    // Flags: any nonzero value is set.
    int m_balloonReq = 1;     // locked workspace: ask by balloon first (else the unlock dialog at once)
    int m_balloonInfo = 1;    // unlocked: an information balloon per request
    int m_cygwinEnable = 0;   // run the Cygwin/MSYS socket emulation
    CString m_sockPath;       // its socket file; at most kSockPathMaxLength characters
};

// Fills settings from the host's writable configuration class; keeps the
// defaults (1, 1, 0, empty) for what the store does not give, and all of
// them when there is no host or no configuration object. Needs g_hostApi.
void LoadAgentSettings(AgentSettings& settings);

#endif
