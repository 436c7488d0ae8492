#include "settings_store.h"

#include "host_globals.h"
#include "host_object.h"

void LoadAgentSettings(AgentSettings& settings) {
    settings = AgentSettings();
    HostObject<HostConfig> config;
    if (!g_hostApi || g_hostApi->RequestObject(kClsidHostConfig, kIidHostConfig, config.Receive()) != 0 || !config) {
        return;
    }
    settings.m_balloonReq = config->ReadFlag(kSettingBalloonReq, kDefaultBalloonReq);
    settings.m_balloonInfo = config->ReadFlag(kSettingBalloonInfo, kDefaultBalloonInfo);
    settings.m_cygwinEnable = config->ReadFlag(kSettingCygwinEnable, kDefaultCygwinEnable);
    // The store's answer is not needed: a missing key leaves the buffer empty.
    char buffer[kHostConfigTextCapacity] = {};
    config->ReadString(kSettingSockPath, buffer);
    buffer[kHostConfigTextCapacity - 1] = 0;
    settings.m_sockPath = buffer;
    settings.m_pipeEnable = config->ReadFlag(kSettingPipeEnable, kDefaultPipeEnable);
    char name[kHostConfigTextCapacity] = {};
    config->ReadString(kSettingPipeName, name);
    name[kHostConfigTextCapacity - 1] = 0;
    if (name[0]) settings.m_pipeName = name;
}
