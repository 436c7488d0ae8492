// The settings dialog (template IDD_SETTINGS, resource_ids.h): edits the
// stored settings.
#ifndef KEYFERRY_PLUGIN_SETTINGS_DIALOG_H
#define KEYFERRY_PLUGIN_SETTINGS_DIALOG_H

#include "framework/win/win32.h"

// Reads the store (settings_store.h) when the dialog opens (the read-only configuration
// class), writes it on OK (the writable class; an empty path field leaves
// the stored path, an empty pipe name field stores the default name, a pipe
// name that is not a bare name is refused in a box and the dialog stays
// open with nothing stored), stores nothing on Cancel; "..." asks the host's file
// chooser. Ends the dialog with 0. Needs g_hostApi.
INT_PTR CALLBACK SettingsDialogProc(HWND window, UINT message, WPARAM command, LPARAM parameter);

#endif
