#include "agent_settings.h"

#include "host_globals.h"

void LoadAgentSettings(AgentSettings& settings) {
    settings = AgentSettings();
    HostConfig* config = nullptr;
    if (!g_hostApi ||
        g_hostApi->RequestObject(kClsidHostConfig, kIidHostConfig, reinterpret_cast<void**>(&config)) != 0 ||
        !config) {
        return;
    }
    settings.m_balloonReq = config->ReadFlag(kSettingBalloonReq, 1);
    settings.m_balloonInfo = config->ReadFlag(kSettingBalloonInfo, 1);
    settings.m_cygwinEnable = config->ReadFlag(kSettingCygwinEnable, 0);
    // The store's answer is not needed: a missing key leaves the buffer empty.
    char buffer[kHostConfigTextCapacity] = {};
    config->ReadString(kSettingSockPath, buffer);
    buffer[kHostConfigTextCapacity - 1] = 0;
    settings.m_sockPath = buffer;
    config->Release();
}
