// The two process-wide references to the host, written on the host's thread
// (KpCreateInstance, plug-in creation) before the agent thread starts and
// only read afterwards.
#ifndef KEYFERRY_PLUGIN_HOST_GLOBALS_H
#define KEYFERRY_PLUGIN_HOST_GLOBALS_H

#include "plugin/host_api.h"

// Taken in KpCreateInstance, released in KpReleaseLibrary; null outside.
extern HostApi* g_hostApi;
// The host's main window, as HostApi::MainWindow gave it when the plug-in
// object was created; it owns the host's tray icon.
extern HWND g_hostMainWindow;

#endif
