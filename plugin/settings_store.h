// Where the plug-in's settings live in the host's configuration store:
// their keys, reading them into an agent window's record or the settings
// dialog, and storing what the dialog holds.
#ifndef KEYFERRY_PLUGIN_SETTINGS_STORE_H
#define KEYFERRY_PLUGIN_SETTINGS_STORE_H

#include "channel/agent_settings.h"
#include "plugin/host_api.h"

inline constexpr char kSettingBalloonReq[] = "Keyferry_BalloonReq";
inline constexpr char kSettingBalloonInfo[] = "Keyferry_BalloonInfo";
inline constexpr char kSettingCygwinEnable[] = "Keyferry_CygwinEnable";
inline constexpr char kSettingSockPath[] = "Keyferry_SockPath";
inline constexpr char kSettingPipeEnable[] = "Keyferry_PipeEnable";
inline constexpr char kSettingPipeName[] = "Keyferry_PipeName";
inline constexpr char kSettingConfirmUse[] = "Keyferry_ConfirmUse";

// Longest socket path the store hands out (its 2048-byte buffer less the
// terminator).
constexpr int kSockPathMaxLength = 2047;

// Fills settings from a configuration object of configClass
// (kClsidHostConfig or kClsidHostConfigReadOnly); keeps the defaults
// (agent_settings.h) for what the store does not give (an empty pipe name
// is the default name). Flags are kept as read: any nonzero value is set.
// False, with settings all defaults, when there is no host or no
// configuration object. Needs g_hostApi.
bool ReadAgentSettings(const GUID& configClass, AgentSettings& settings);
// ReadAgentSettings from the writable class, as the agent window does when
// it starts.
void LoadAgentSettings(AgentSettings& settings);

enum class StoreSettingsResult {
    kStored,
    kInvalidPipeName,  // settings.m_pipeName is not a bare name: nothing stored
    kNoStore,          // no host or no configuration object: nothing stored
};
// Writes settings to the writable class: the flags as 1 or 0, the socket
// path only when it is not empty (an empty one leaves the stored path), the
// pipe name, the default name for an empty one. The pipe name is checked
// (IsValidPipeName) before the store is asked for. settings.m_pipeName is
// left holding the name that was stored or refused. Needs g_hostApi.
StoreSettingsResult StoreAgentSettings(AgentSettings& settings);

#endif
