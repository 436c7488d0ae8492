// The settings dialog (template 203): edits the stored settings.
#ifndef KEYFERRY_PLUGIN_SETTINGS_DIALOG_H
#define KEYFERRY_PLUGIN_SETTINGS_DIALOG_H

#include "win32.h"

// Dialog template and control ids.
constexpr int kSettingsDialogId = 203;
constexpr int kSettingsBalloonReqBox = 3007;
constexpr int kSettingsBalloonInfoBox = 3003;
constexpr int kSettingsCygwinBox = 3009;
constexpr int kSettingsSockPathField = 3008;
constexpr int kSettingsBrowseButton = 3010;
constexpr int kSettingsPipeBox = 3011;
constexpr int kSettingsPipeNameField = 3012;

// Reads the store when the dialog opens (the read-only configuration
// class), writes it on OK (the writable class; an empty path field leaves
// the stored path, an empty pipe name field stores the default name, a pipe
// name that is not a bare name is refused in a box and the dialog stays
// open with nothing stored), stores nothing on Cancel; "..." asks the host's file
// chooser. Ends the dialog with 0. Needs g_hostApi.
INT_PTR CALLBACK SettingsDialogProc(HWND window, UINT message, WPARAM command, LPARAM parameter);

#endif
