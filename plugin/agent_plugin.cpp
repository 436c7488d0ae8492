/*
 * Implements the object the host drives: reference counting, the menu and the handling of host
 * events. The constructor fills the menu array and starts the agent thread, and the destructor
 * stops it; in between, menu commands and database events start, stop or reload it. A command is
 * recognised by comparing its id with those in m_menuItems, where the state word of the enable
 * item also records whether the agent is on.
 */
#include "plugin/agent_plugin.h"

#include <cstring>

#include "plugin/host_globals.h"
#include "plugin/info_dialog.h"
#include "plugin/confirm_queue.h"
#include "framework/base/message_box.h"
#include "framework/win/module_state.h"
#include "transport/pageant_thread.h"

CAgentPlugin::CAgentPlugin() {
    // Fields not set below stay zero, among them the state word behind m_agentEnabled, so the
    // agent counts as off until StartAgentThread succeeds.
    std::memset(m_menuItems, 0, sizeof m_menuItems);
    m_menuItems[kMenuItemTitle].flags = kHostMenuTitle;
    m_menuItems[kMenuItemTitle].text = "Keyferry";
    m_menuItems[kMenuItemShowKeys].icon = kHostIconShowKeys;
    m_menuItems[kMenuItemShowKeys].text = "&Show Keys";
    m_menuItems[kMenuItemEnable].flags = kHostMenuCheckItem;
    m_menuItems[kMenuItemEnable].text = "Enable Keyferry";
    g_hostMainWindow = g_hostApi ? g_hostApi->MainWindow() : nullptr;
    // Keys come later: on the host's reload events and when enabled from the menu.
    StartAgentThread();
}

CAgentPlugin::~CAgentPlugin() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    StopAgentThread();
}

HRESULT STDMETHODCALLTYPE CAgentPlugin::QueryInterface(REFIID interfaceId, void** object) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (!object) return kResultUnexpected;
    if (SameGuid(interfaceId, kIidPluginApi) || SameGuid(interfaceId, kIidPluginApi2)) {
        *object = static_cast<PluginApi*>(this);
        AddRef();
        return kResultOk;
    }
    *object = nullptr;
    return kResultNoInterface;
}

ULONG STDMETHODCALLTYPE CAgentPlugin::AddRef() { return ++m_refCount; }

ULONG STDMETHODCALLTYPE CAgentPlugin::Release() {
    if (m_refCount == 0) return 0;
    // Kept in a local, since m_refCount is gone once delete this has run.
    ULONG count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

BOOL STDMETHODCALLTYPE CAgentPlugin::HandleEvent(DWORD code, LPARAM argument1, LPARAM) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    switch (code) {
        case kEventMenuCommand:
            MenuCommand(static_cast<uint32_t>(argument1));
            break;
        case kEventConfigure:
            Configure();
            break;
        case kEventAbout: {
            CInfoDlg about;
            about.DoModal();
            break;
        }
        case kEventDatabaseOpened:
            // Opened anew (or unlocked): its version 1 files are warned about again.
            if (g_hostApi && g_hostApi->IsDatabaseOpen()) m_version1Warnings.Forget();
            // After a lock or another database: every program asks again.
            ForgetProgramApprovals();
            ReloadKeys();
            break;
        // Unlike an opening, a save keeps the program approvals and the version 1 warnings already
        // given.
        case kEventDatabaseSaved:
            ReloadKeys();
            break;
        default:
            break;
    }
    return 1;
}

void CAgentPlugin::MenuCommand(uint32_t commandId) {
    if (commandId == m_menuItems[kMenuItemEnable].commandId) {
        // Start and stop write this word themselves; after a failed start it stays 0 and the next
        // click tries again.
        if (m_agentEnabled == 1) {
            StopAgentThread();
        } else {
            StartAgentThread();
            ReloadKeys();  // needs a running agent, so nothing after a failed start
        }
        return;
    }
    // While the agent runs, an unknown command is ignored; otherwise it brings up the notice
    // below, as Show Keys does.
    if (m_agentThread && m_agentThread->IsRunning()) {
        if (commandId == m_menuItems[kMenuItemShowKeys].commandId) ShowKeyList();
        return;
    }
    HWND owner = g_hostApi ? g_hostApi->MainWindow() : nullptr;
    ShowMessageBox(owner, "Agent functionality not enabled", "Keyferry plugin", kMbIconInformation | kMbOk);
}

const char* STDMETHODCALLTYPE CAgentPlugin::PropertyValue(const char*) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return nullptr;
}

HRESULT STDMETHODCALLTYPE CAgentPlugin::SetPropertyValue(const char*, const char*) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return kResultFail;
}

DWORD STDMETHODCALLTYPE CAgentPlugin::MenuItemCount() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return kMenuItemCount;
}

HostMenuItem* STDMETHODCALLTYPE CAgentPlugin::MenuItems() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // The host gets the array itself, not a copy: later changes of state show through this
    // pointer, which is good only while the object lives.
    return m_menuItems;
}
