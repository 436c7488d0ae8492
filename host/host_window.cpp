// The host's main window: tray icon, plug-in menu commands, the unlock
// command and the control channel's commands.
#include <cstring>
#include <string>

#include "host/host_app.h"
#include "host/host_resources.h"
#include "framework/base/memory.h"
#include "framework/win/win32.h"
#include <shellapi.h>

namespace {
const char kMainWindowClass[] = "KeyferryHostMain";

// The dialog's parameter is a bool set once the right master password has
// been entered: only that unlocks. A dialog ended any other way (the loop
// ending on WM_QUIT makes DialogBoxParam return IDOK under Wine) is a
// cancel.
INT_PTR CALLBACK UnlockDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        // Matches the buffer used on IDOK: 1024 characters plus the terminator.
        SendDlgItemMessageA(dialog, IDC_HOST_PASSWORD, EM_LIMITTEXT, 1024, 0);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    if (LOWORD(wParam) == IDOK) {
        char typed[1025] = {};
        GetDlgItemTextA(dialog, IDC_HOST_PASSWORD, typed, sizeof typed);
        bool right = IsMasterPassword(typed);
        // Wiped before the result is acted on, so both outcomes leave this buffer cleared.
        WipeMemory(typed, sizeof typed);
        if (right) {
            *reinterpret_cast<bool*>(GetWindowLongPtrA(dialog, DWLP_USER)) = true;
            EndDialog(dialog, IDOK);
        } else {
            // The dialog stays open for another try, and the caller's flag stays false.
            SetDlgItemTextA(dialog, IDC_HOST_UNLOCK_ERROR, "Wrong master password.");
            SetDlgItemTextA(dialog, IDC_HOST_PASSWORD, "");
        }
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HostState& host = Host();
    switch (message) {
        case WM_COMMAND: {
            UINT id = LOWORD(wParam);
            if (id == kHostUnlockCommand) {
                RunUnlockCommand();
                return 0;
            }
            // The items are borrowed from the plug-in; once it is unloaded the pointer is null and
            // the id falls through to DefWindowProcA.
            for (DWORD i = 0; host.menuItems && i < host.menuItemCount; ++i) {
                if (host.menuItems[i].commandId == id) {
                    SendPluginEvent(kEventMenuCommand, static_cast<LPARAM>(id));
                    return 0;
                }
            }
            break;
        }
        case kHostTrayCallbackMessage:
            return 0;  // balloon and icon events: nothing to do for the stand-in
        case kControlCommandMessage: {
            // The message hands over a string made with new, deleted here once the command has
            // run. The answer is written before CommandDone lets the reader go on, so answers keep
            // the order of the commands; after "quit" the reader is not let on.
            std::string* line = reinterpret_cast<std::string*>(lParam);
            bool quit = false;
            std::string answer = ExecuteCommand(*line, &quit);
            delete line;
            WriteAnswer(answer);
            if (quit) {
                PostQuitMessage(0);
            } else {
                CommandDone();
            }
            return 0;
        }
        case WM_CLOSE:
            return 0;  // only "quit" ends the host
        default:
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
}  // namespace

bool CreateMainWindow(HINSTANCE instance) {
    HostState& host = Host();
    host.instance = instance;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    // A system colour is passed as its index plus one, which keeps index 0 apart from a null
    // brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    wc.lpszClassName = kMainWindowClass;
    if (!RegisterClassA(&wc)) return false;
    // MainWindowProc already receives messages during this call, while host.mainWindow is still
    // null.
    host.mainWindow = CreateWindowExA(0, kMainWindowClass, "kphost - KeePass stand-in", WS_OVERLAPPEDWINDOW, 0, 0,
                                      360, 240, nullptr, nullptr, instance, nullptr);
    if (!host.mainWindow) return false;
    // Shown without taking the focus from the window in use.
    ShowWindow(host.mainWindow, SW_SHOWNOACTIVATE);
    NOTIFYICONDATAA icon = {};
    icon.cbSize = sizeof icon;
    icon.hWnd = host.mainWindow;
    icon.uID = kHostTrayIconId;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = kHostTrayCallbackMessage;
    icon.hIcon = wc.hIcon;
    std::strcpy(icon.szTip, "kphost");
    Shell_NotifyIconA(NIM_ADD, &icon);  // without a tray the host still works; balloons then fail
    return true;
}

void SendPluginEvent(DWORD code, LPARAM argument1) {
    // The handler runs within this call and may call back into the host's services, so the host's
    // state must be up to date beforehand.
    if (Host().plugin) Host().plugin->HandleEvent(code, argument1, 0);
}

void RunUnlockCommand() {
    HostState& host = Host();
    ++host.unlockCommands;
    // The queued answer is used up even when there is nothing to unlock, so it cannot answer a
    // later command by surprise.
    UnlockAnswer answer = host.unlockAnswer;
    host.unlockAnswer = UnlockAnswer::Dialog;
    if (!host.hasDatabase || !host.locked) return;
    bool unlocked = false;
    switch (answer) {
        case UnlockAnswer::Yes: unlocked = true; break;
        case UnlockAnswer::No: unlocked = false; break;
        case UnlockAnswer::Dialog: {
            bool entered = false;
            // DialogBoxParamA runs a message loop of its own, so the main window still gets
            // messages meanwhile; the mark tells the reader to answer "busy" instead of passing
            // commands on.
            SetHostDialogOpen(true);
            INT_PTR ended = DialogBoxParamA(host.instance, MAKEINTRESOURCEA(IDD_HOST_UNLOCK), host.mainWindow,
                                            UnlockDialogProc, reinterpret_cast<LPARAM>(&entered));
            SetHostDialogOpen(false);
            // If the dialog cannot be created the result is not IDOK, and the workspace stays
            // locked.
            unlocked = ended == IDOK && entered;
            break;
        }
    }
    if (unlocked) {
        // Cleared before the event: while locked is set, IsDatabaseOpen says no and EntryCount
        // gives 0, so the plug-in's handler would find nothing.
        host.locked = false;
        SendPluginEvent(kEventDatabaseOpened, 0);
    }
}
