#include "settings_dialog.h"

#include <cstring>

#include "agent_plugin.h"
#include "host_globals.h"
#include "message_box.h"
#include "module_state.h"
#include "pipe_name.h"
#include "resource_ids.h"
#include "settings_store.h"

namespace {
// The path field is read with this limit, terminator included.
constexpr int kPathFieldLimit = kHostConfigTextCapacity - 1;

HostConfig* RequestConfig(const GUID& classId) {
    HostConfig* config = nullptr;
    if (!g_hostApi || g_hostApi->RequestObject(classId, kIidHostConfig, reinterpret_cast<void**>(&config)) != 0)
        return nullptr;
    return config;
}

void SetBox(HWND window, int id, BOOL set) { CheckDlgButton(window, id, set ? BST_CHECKED : BST_UNCHECKED); }

int BoxValue(HWND window, int id) { return IsDlgButtonChecked(window, id) == BST_CHECKED ? 1 : 0; }

INT_PTR InitDialog(HWND window, char* buffer) {
    HostConfig* config = RequestConfig(kClsidHostConfigReadOnly);
    if (!config) return 0;
    SetBox(window, IDC_BALLOON_REQ, config->ReadFlag(kSettingBalloonReq, kDefaultBalloonReq));
    SetBox(window, IDC_BALLOON_INFO, config->ReadFlag(kSettingBalloonInfo, kDefaultBalloonInfo));
    BOOL cygwin = config->ReadFlag(kSettingCygwinEnable, kDefaultCygwinEnable);
    SetBox(window, IDC_CYGWIN_ENABLE, cygwin);
    if (config->ReadString(kSettingSockPath, buffer)) {
        buffer[kHostConfigTextCapacity - 1] = 0;
        SetDlgItemTextA(window, IDC_SOCK_PATH, buffer);
    }
    if (!cygwin) EnableWindow(GetDlgItem(window, IDC_SOCK_PATH), FALSE);
    BOOL pipe = config->ReadFlag(kSettingPipeEnable, kDefaultPipeEnable);
    SetBox(window, IDC_PIPE_ENABLE, pipe);
    std::memset(buffer, 0, kHostConfigTextCapacity);
    if (!config->ReadString(kSettingPipeName, buffer) || !buffer[0]) std::strcpy(buffer, kDefaultPipeName);
    buffer[kHostConfigTextCapacity - 1] = 0;
    SetDlgItemTextA(window, IDC_PIPE_NAME, buffer);
    if (!pipe) EnableWindow(GetDlgItem(window, IDC_PIPE_NAME), FALSE);
    config->Release();
    return 1;
}

INT_PTR StoreAndClose(HWND window, char* buffer) {
    // The pipe name is checked first: a refused one stores nothing.
    char pipeName[kHostConfigTextCapacity] = {};
    GetDlgItemTextA(window, IDC_PIPE_NAME, pipeName, kPathFieldLimit);
    if (!pipeName[0]) std::strcpy(pipeName, kDefaultPipeName);
    if (!IsValidPipeName(pipeName)) {
        ShowMessageBox(window, InvalidPipeNameText(pipeName), "KeePass Keyferry plugin", kMbIconError | kMbOk);
        return 1;
    }
    HostConfig* config = RequestConfig(kClsidHostConfig);
    if (!config) return 0;  // stays open; Cancel still closes it
    config->WriteFlag(kSettingBalloonReq, BoxValue(window, IDC_BALLOON_REQ));
    config->WriteFlag(kSettingBalloonInfo, BoxValue(window, IDC_BALLOON_INFO));
    config->WriteFlag(kSettingCygwinEnable, BoxValue(window, IDC_CYGWIN_ENABLE));
    GetDlgItemTextA(window, IDC_SOCK_PATH, buffer, kPathFieldLimit);
    if (buffer[0]) config->WriteString(kSettingSockPath, buffer);
    config->WriteFlag(kSettingPipeEnable, BoxValue(window, IDC_PIPE_ENABLE));
    config->WriteString(kSettingPipeName, pipeName);
    config->Release();
    EndDialog(window, 0);
    return 1;
}

INT_PTR Browse(HWND window, char* buffer) {
    HostUtilities* utilities = nullptr;
    if (!g_hostApi || g_hostApi->RequestService(kClsidHostUtilities, kIidHostUtilities,
                                                reinterpret_cast<void**>(&utilities)) != 0 || !utilities)
        return 0;
    GetDlgItemTextA(window, IDC_SOCK_PATH, buffer, kPathFieldLimit);
    utilities->ChooseFile(0, "*", buffer, kPathFieldLimit);
    buffer[kHostConfigTextCapacity - 1] = 0;
    SetDlgItemTextA(window, IDC_SOCK_PATH, buffer);
    utilities->Release();
    return 1;
}
}  // namespace

INT_PTR CALLBACK SettingsDialogProc(HWND window, UINT message, WPARAM command, LPARAM) {
    char buffer[kHostConfigTextCapacity] = {};
    if (message == WM_INITDIALOG) return InitDialog(window, buffer);
    if (message != WM_COMMAND) return 0;
    // The whole command word: button clicks only.
    switch (command) {
        case IDOK:
            return StoreAndClose(window, buffer);
        case IDCANCEL:
            EndDialog(window, 0);
            return 1;
        case IDC_CYGWIN_ENABLE:
            EnableWindow(GetDlgItem(window, IDC_SOCK_PATH), BoxValue(window, IDC_CYGWIN_ENABLE));
            return 1;
        case IDC_PIPE_ENABLE:
            EnableWindow(GetDlgItem(window, IDC_PIPE_NAME), BoxValue(window, IDC_PIPE_ENABLE));
            return 1;
        case IDC_BROWSE:
            return Browse(window, buffer);
        default:
            return 0;
    }
}

void CAgentPlugin::Configure() {
    HINSTANCE module = GetModuleHandleA("Keyferry.dll");
    if (!module) module = AfxGetResourceHandle();  // renamed module: its own resources all the same
    HWND owner = g_hostApi ? g_hostApi->MainWindow() : nullptr;
    DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_SETTINGS), owner, &SettingsDialogProc, 0);
    // A new agent window reads the settings afresh; the keys stay.
    if (m_agentThread) {
        StopAgentThread();
        StartAgentThread();
    }
}
