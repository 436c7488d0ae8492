// The entry points of the system's native layer ("ntdll.dll") that the
// requesting-program lookup uses, looked up by name when the module is
// loaded, and the system's major version read at the same time.
#ifndef KEYFERRY_TRANSPORT_NATIVE_LAYER_H
#define KEYFERRY_TRANSPORT_NATIVE_LAYER_H

#include "framework/win/win32.h"

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG informationClass, void* buffer, ULONG length,
                                                 ULONG* returnLength);
using NtQueryObjectFn = LONG(WINAPI*)(HANDLE handle, ULONG informationClass, void* buffer, ULONG length,
                                      ULONG* returnLength);

struct NativeLayer {
    NtQuerySystemInformationFn querySystemInformation = nullptr;  // "NtQuerySystemInformation"
    NtQueryObjectFn queryObject = nullptr;                        // "NtQueryObject"
    // Looked up with the others and required with them; not called.
    FARPROC queryInformationThread = nullptr;   // "NtQueryInformationThread"
    FARPROC queryInformationFile = nullptr;     // "NtQueryInformationFile"
    FARPROC queryInformationProcess = nullptr;  // "NtQueryInformationProcess"
    // Set only when all five were found.
    bool complete = false;
    // From GetVersionExA (extended record first, then the basic one); 0
    // when both fail.
    DWORD majorVersion = 0;
};

// The five entry points of module (null: none found) and the major version.
NativeLayer LookUpNativeLayer(HMODULE module);

// The native layer in force: the one looked up in the loaded "ntdll.dll"
// when this module was loaded, unless a test replaced it.
const NativeLayer& GetNativeLayer();

// Test seam: makes GetNativeLayer return *layer (which must outlive its use)
// until called again; null goes back to the one found at load.
void SetNativeLayer(const NativeLayer* layer);

#endif
