// The module's three exported functions (undecorated __cdecl names, see
// keyferry.def) and the process-wide host references.
#include "plugin/agent_plugin.h"
#include "plugin/host_globals.h"
#include "framework/win/module_state.h"

HostApi* g_hostApi = nullptr;
HWND g_hostMainWindow = nullptr;

extern "C" HRESULT __cdecl KpInitializeLibrary() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return kResultOk;
}

extern "C" HRESULT __cdecl KpCreateInstance(const GUID& interfaceId, void** object, IUnknown* host) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (!object) return kResultUnexpected;  // nowhere to put the object
    *object = nullptr;
    if (!host) return kResultUnexpected;
    if (!SameGuid(interfaceId, kIidPluginApi) && !SameGuid(interfaceId, kIidPluginApi2)) return kResultNoInterface;
    HostApi* api = nullptr;
    if (host->QueryInterface(kIidHostApi, reinterpret_cast<void**>(&api)) != kResultOk || !api) return kResultFail;
    // A second instance takes a fresh reference; the earlier one is not leaked.
    if (g_hostApi) g_hostApi->Release();
    g_hostApi = api;
    *object = static_cast<PluginApi*>(new CAgentPlugin);
    return kResultOk;
}

extern "C" HRESULT __cdecl KpReleaseLibrary() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (g_hostApi) {
        g_hostApi->Release();
        g_hostApi = nullptr;
    }
    return kResultOk;
}
