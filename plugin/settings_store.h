// Where the plug-in's settings live in the host's configuration store,
// and reading them into the agent window's record.
#ifndef KEYFERRY_PLUGIN_SETTINGS_STORE_H
#define KEYFERRY_PLUGIN_SETTINGS_STORE_H

#include "agent_settings.h"

inline constexpr char kSettingBalloonReq[] = "Keyferry_BalloonReq";
inline constexpr char kSettingBalloonInfo[] = "Keyferry_BalloonInfo";
inline constexpr char kSettingCygwinEnable[] = "Keyferry_CygwinEnable";
inline constexpr char kSettingSockPath[] = "Keyferry_SockPath";
inline constexpr char kSettingPipeEnable[] = "Keyferry_PipeEnable";
inline constexpr char kSettingPipeName[] = "Keyferry_PipeName";

// Longest socket path the store hands out (its 2048-byte buffer less the
// terminator).
constexpr int kSockPathMaxLength = 2047;

// Fills settings from the host's writable configuration class; keeps the
// defaults (agent_settings.h) for what the store does not give (an empty
// pipe name is the default name), and all of
// them when there is no host or no configuration object. Needs g_hostApi.
void LoadAgentSettings(AgentSettings& settings);

#endif
