#include "transport/native_layer.h"

namespace {

// An entry point as the type it is called through (by way of the generic
// function pointer type, which converts to any other without complaint).
template <typename Function>
Function EntryPoint(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

DWORD ReadMajorVersion() {
    OSVERSIONINFOEXA extended = {};
    extended.dwOSVersionInfoSize = sizeof extended;  // 156 bytes
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended))) return extended.dwMajorVersion;
    OSVERSIONINFOA basic = {};
    basic.dwOSVersionInfoSize = sizeof basic;  // 148 bytes
    if (GetVersionExA(&basic)) return basic.dwMajorVersion;
    return 0;
}

// Read while the module is loaded; never written afterwards.
const NativeLayer g_loadedNativeLayer = LookUpNativeLayer(GetModuleHandleA("ntdll.dll"));
const NativeLayer* g_nativeLayer = &g_loadedNativeLayer;

}  // namespace

NativeLayer LookUpNativeLayer(HMODULE module) {
    NativeLayer layer;
    layer.majorVersion = ReadMajorVersion();
    if (!module) return layer;
    layer.querySystemInformation = EntryPoint<NtQuerySystemInformationFn>(module, "NtQuerySystemInformation");
    layer.queryObject = EntryPoint<NtQueryObjectFn>(module, "NtQueryObject");
    layer.queryInformationThread = GetProcAddress(module, "NtQueryInformationThread");
    layer.queryInformationFile = GetProcAddress(module, "NtQueryInformationFile");
    layer.queryInformationProcess = GetProcAddress(module, "NtQueryInformationProcess");
    layer.complete = layer.querySystemInformation && layer.queryObject && layer.queryInformationThread &&
                     layer.queryInformationFile && layer.queryInformationProcess;
    return layer;
}

const NativeLayer& GetNativeLayer() { return *g_nativeLayer; }

void SetNativeLayer(const NativeLayer* layer) { g_nativeLayer = layer ? layer : &g_loadedNativeLayer; }
