#include "plugin/settings_dialog.h"

#include "plugin/agent_plugin.h"
#include "plugin/host_globals.h"
#include "plugin/host_object.h"
#include "framework/base/message_box.h"
#include "framework/win/module_state.h"
#include "pipe/pipe_name.h"
#include "resources/resource_ids.h"
#include "plugin/settings_store.h"

namespace {
// The path field is read with this limit, terminator included.
constexpr int kPathFieldLimit = kHostConfigTextCapacity - 1;

// Any nonzero flag shows as checked and BoxValue gives back 1, so a stored 5 becomes 1 after OK.
void SetBox(HWND window, int id, BOOL set) { CheckDlgButton(window, id, set ? BST_CHECKED : BST_UNCHECKED); }

int BoxValue(HWND window, int id) { return IsDlgButtonChecked(window, id) == BST_CHECKED ? 1 : 0; }

CString FieldText(HWND window, int id, char* buffer) {
    // The limit counts the terminator, so a 2048-byte buffer takes at most 2046 characters and
    // longer text is cut.
    GetDlgItemTextA(window, id, buffer, kPathFieldLimit);
    return CString(buffer);
}

INT_PTR InitDialog(HWND window) {
    AgentSettings settings;
    if (!ReadAgentSettings(kClsidHostConfigReadOnly, settings)) return 0;
    SetBox(window, IDC_BALLOON_REQ, settings.m_balloonReq);
    SetBox(window, IDC_BALLOON_INFO, settings.m_balloonInfo);
    SetBox(window, IDC_CYGWIN_ENABLE, settings.m_cygwinEnable);
    if (!settings.m_sockPath.IsEmpty()) SetDlgItemTextA(window, IDC_SOCK_PATH, settings.m_sockPath);
    if (!settings.m_cygwinEnable) EnableWindow(GetDlgItem(window, IDC_SOCK_PATH), FALSE);
    SetBox(window, IDC_PIPE_ENABLE, settings.m_pipeEnable);
    SetDlgItemTextA(window, IDC_PIPE_NAME, settings.m_pipeName);
    if (!settings.m_pipeEnable) EnableWindow(GetDlgItem(window, IDC_PIPE_NAME), FALSE);
    SetBox(window, IDC_CONFIRM_USE, settings.m_confirmUse);
    return 1;
}

INT_PTR StoreAndClose(HWND window, char* buffer) {
    AgentSettings settings;
    settings.m_balloonReq = BoxValue(window, IDC_BALLOON_REQ);
    settings.m_balloonInfo = BoxValue(window, IDC_BALLOON_INFO);
    settings.m_cygwinEnable = BoxValue(window, IDC_CYGWIN_ENABLE);
    settings.m_sockPath = FieldText(window, IDC_SOCK_PATH, buffer);
    settings.m_pipeEnable = BoxValue(window, IDC_PIPE_ENABLE);
    settings.m_pipeName = FieldText(window, IDC_PIPE_NAME, buffer);
    settings.m_confirmUse = BoxValue(window, IDC_CONFIRM_USE);
    switch (StoreAgentSettings(settings)) {
        case StoreSettingsResult::kInvalidPipeName:
            ShowMessageBox(window, InvalidPipeNameText(settings.m_pipeName), "KeePass Keyferry plugin",
                           kMbIconError | kMbOk);
            return 1;
        case StoreSettingsResult::kNoStore:
            return 0;  // stays open; Cancel still closes it
        case StoreSettingsResult::kStored:
            break;
    }
    EndDialog(window, 0);
    return 1;
}

INT_PTR Browse(HWND window, char* buffer) {
    HostObject<HostUtilities> utilities;
    if (!g_hostApi || g_hostApi->RequestService(kClsidHostUtilities, kIidHostUtilities, utilities.Receive()) != 0 ||
        !utilities)
        return 0;
    GetDlgItemTextA(window, IDC_SOCK_PATH, buffer, kPathFieldLimit);
    // The chooser gets the field's present text, and its result is not looked at: whatever the
    // buffer holds afterwards goes back into the field.
    utilities->ChooseFile(0, "*", buffer, kPathFieldLimit);
    buffer[kHostConfigTextCapacity - 1] = 0;
    SetDlgItemTextA(window, IDC_SOCK_PATH, buffer);
    return 1;
}
}  // namespace

INT_PTR CALLBACK SettingsDialogProc(HWND window, UINT message, WPARAM command, LPARAM) {
    char buffer[kHostConfigTextCapacity] = {};
    if (message == WM_INITDIALOG) return InitDialog(window);
    if (message != WM_COMMAND) return 0;
    // The whole command word: button clicks only.
    switch (command) {
        // An edit field's notification carries its code in the high word (EN_CHANGE is 0x0300) and
        // matches no case; BN_CLICKED is 0, which leaves the bare id.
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
    AgentSettings before;
    LoadAgentSettings(before);
    DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_SETTINGS), owner, &SettingsDialogProc, 0);
    AgentSettings after;
    LoadAgentSettings(after);
    // A new agent window reads the settings afresh; the keys stay, unless
    // whether they ask before use changed.
    if (m_agentThread) {
        StopAgentThread();
        StartAgentThread();
        if ((before.m_confirmUse != 0) != (after.m_confirmUse != 0)) ReloadKeys();
    }
}
