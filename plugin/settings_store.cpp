#include "plugin/settings_store.h"

#include "plugin/host_globals.h"
#include "plugin/host_object.h"
#include "pipe/pipe_name.h"

namespace {
// True with the configuration object in config; false with config empty.
bool RequestConfig(const GUID& configClass, HostObject<HostConfig>& config) {
    if (!g_hostApi || g_hostApi->RequestObject(configClass, kIidHostConfig, config.Receive()) != 0) {
        config.Reset();
        return false;
    }
    // A zero result that brings no object counts as a failure too.
    return static_cast<bool>(config);
}

// The store's answer is not needed: a missing key leaves the buffer empty.
CString ReadText(HostConfig& config, const char* key) {
    // ReadString is given no length, so this size is an agreement with the host and must not
    // shrink.
    char buffer[kHostConfigTextCapacity] = {};
    config.ReadString(key, buffer);
    buffer[kHostConfigTextCapacity - 1] = 0;
    return CString(buffer);
}
}  // namespace

bool ReadAgentSettings(const GUID& configClass, AgentSettings& settings) {
    settings = AgentSettings();
    HostObject<HostConfig> config;
    if (!RequestConfig(configClass, config)) return false;
    settings.m_balloonReq = config->ReadFlag(kSettingBalloonReq, kDefaultBalloonReq);
    settings.m_balloonInfo = config->ReadFlag(kSettingBalloonInfo, kDefaultBalloonInfo);
    settings.m_cygwinEnable = config->ReadFlag(kSettingCygwinEnable, kDefaultCygwinEnable);
    settings.m_sockPath = ReadText(*config.Get(), kSettingSockPath);
    settings.m_pipeEnable = config->ReadFlag(kSettingPipeEnable, kDefaultPipeEnable);
    CString name = ReadText(*config.Get(), kSettingPipeName);
    if (!name.IsEmpty()) settings.m_pipeName = name;
    settings.m_confirmUse = config->ReadFlag(kSettingConfirmUse, kDefaultConfirmUse);
    return true;
}

// The result is dropped: without a store the agent window simply gets the defaults.
void LoadAgentSettings(AgentSettings& settings) { ReadAgentSettings(kClsidHostConfig, settings); }

StoreSettingsResult StoreAgentSettings(AgentSettings& settings) {
    if (settings.m_pipeName.IsEmpty()) settings.m_pipeName = kDefaultPipeName;
    if (!IsValidPipeName(settings.m_pipeName)) return StoreSettingsResult::kInvalidPipeName;
    HostObject<HostConfig> config;
    if (!RequestConfig(kClsidHostConfig, config)) return StoreSettingsResult::kNoStore;
    config->WriteFlag(kSettingBalloonReq, settings.m_balloonReq ? 1 : 0);
    config->WriteFlag(kSettingBalloonInfo, settings.m_balloonInfo ? 1 : 0);
    config->WriteFlag(kSettingCygwinEnable, settings.m_cygwinEnable ? 1 : 0);
    if (!settings.m_sockPath.IsEmpty()) config->WriteString(kSettingSockPath, settings.m_sockPath);
    config->WriteFlag(kSettingPipeEnable, settings.m_pipeEnable ? 1 : 0);
    config->WriteString(kSettingPipeName, settings.m_pipeName);
    config->WriteFlag(kSettingConfirmUse, settings.m_confirmUse ? 1 : 0);
    return StoreSettingsResult::kStored;
}
