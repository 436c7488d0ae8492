// CAgentPlugin: the object the host talks to through PluginApi. It owns the
// agent thread, contributes three menu items and dispatches the host's
// events. Every operation runs on the host's user-interface thread.
#ifndef KEYFERRY_PLUGIN_AGENT_PLUGIN_H
#define KEYFERRY_PLUGIN_AGENT_PLUGIN_H

#include "plugin/host_api.h"
#include "plugin/version1_warnings.h"

class CPageantThread;

// Indexes of the three menu items.
constexpr int kMenuItemTitle = 0;
constexpr int kMenuItemShowKeys = 1;
constexpr int kMenuItemEnable = 2;
constexpr int kMenuItemCount = 3;

class CAgentPlugin : public PluginApi {
public:
    // Needs g_hostApi. Sets g_hostMainWindow and starts the agent; the
    // reference count starts at 1.
    CAgentPlugin();
    // Slot 8 onwards. Stops a running agent.
    virtual ~CAgentPlugin();
    CAgentPlugin(const CAgentPlugin&) = delete;
    CAgentPlugin& operator=(const CAgentPlugin&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    // At 0 already: returns 0 and changes nothing. Reaching 0 deletes the object.
    ULONG STDMETHODCALLTYPE Release() override;
    // Always 1.
    BOOL STDMETHODCALLTYPE HandleEvent(DWORD code, LPARAM argument1, LPARAM argument2) override;
    const char* STDMETHODCALLTYPE PropertyValue(const char* name) override;
    HRESULT STDMETHODCALLTYPE SetPropertyValue(const char* name, const char* value) override;
    DWORD STDMETHODCALLTYPE MenuItemCount() override;
    HostMenuItem* STDMETHODCALLTYPE MenuItems() override;

    // Starts the agent thread unless another "Pageant" window exists; on
    // success the agent is enabled (m_agentEnabled 1). Every failure is
    // reported in a message box and leaves the agent off.
    void StartAgentThread();
    // Stops and deletes the agent thread: 1 if there was one, else 0. The
    // agent is off afterwards.
    int StopAgentThread();
    // The settings dialog; restarts an agent that exists afterwards.
    void Configure();
    // Replaces the key store with the keys of the open database, swapped in
    // whole once they are all read.
    void ReloadKeys();

    CPageantThread* m_agentThread = nullptr;
    ULONG m_refCount = 1;
    HostMenuItem m_menuItems[kMenuItemCount];
    // 1 while the agent is enabled: the state word of "Enable Keyferry".
    uint32_t& m_agentEnabled = m_menuItems[kMenuItemEnable].state;
    // The version 1 files warned about since the database was opened.
    CVersion1Warnings m_version1Warnings;

private:
    void MenuCommand(uint32_t commandId);
    // "&Show Keys" while the agent runs.
    void ShowKeyList();
};

#endif
