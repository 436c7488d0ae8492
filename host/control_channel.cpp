// The control channel: one command per line on standard input, each
// answered by one line on standard output ("ok ..." or "error: ...").
// "box-answer" is the reader's own: it answers the plug-in's message box
// at once, also before "ready" and while a command waits for the box.
// A reader thread hands each line to the main window and waits until it has
// been answered, so commands run one at a time on the UI thread, and one
// that opens a modal dialog answers when the dialog has closed. A line that
// comes meanwhile waits its turn, unless the dialog is one of the host's
// own (the unlock dialog): then it is answered at once with "busy", so that
// a person typing commands sees why nothing happens.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/entry_table.h"
#include "host/host_app.h"
#include "framework/win/win32.h"
#include "framework/win/win_handle.h"

#include <shellapi.h>  // after the Windows headers it needs

namespace {
constexpr char kBusyAnswer[] = "busy: a dialog is open";
KernelHandle g_commandDone;
KernelHandle g_hostDialogOpen;  // manual reset: set while the host's own dialog is open
KernelHandle g_channelOpen;  // manual reset: set once commands may run
std::mutex g_outputLock;  // answers come from the UI thread, "ready" and "busy" from the reader

std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// Hands one line to the main window; true when it was posted (the command
// then signals g_commandDone once answered).
bool PostLine(const std::string& line) {
    std::string* copy = new std::string(line);
    if (!PostMessageA(Host().mainWindow, kControlCommandMessage, 0, reinterpret_cast<LPARAM>(copy))) {
        delete copy;
        return false;
    }
    return true;
}

// Waits until the command in flight has been answered. With busyAllowed,
// returns false instead as soon as the host's own dialog is open.
bool WaitForCommand(bool busyAllowed) {
    HANDLE waits[2] = {g_commandDone.Get(), g_hostDialogOpen.Get()};
    DWORD woke = WaitForMultipleObjects(busyAllowed ? 2 : 1, waits, FALSE, INFINITE);
    return woke == WAIT_OBJECT_0;
}

DWORD WINAPI ReaderThread(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char chunk[1024];
    bool inFlight = false;
    bool open = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
        pending.append(chunk, got);
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            std::string trimmed = Trim(line);
            if (trimmed.compare(0, 11, "box-answer ") == 0 || trimmed == "box-answer") {
                WriteAnswer(AnswerMessageBox(Trim(trimmed.substr(10))));
                continue;
            }
            if (!open) open = WaitForSingleObject(g_channelOpen.Get(), INFINITE) == WAIT_OBJECT_0;
            if (inFlight && !WaitForCommand(true)) {
                WriteAnswer(kBusyAnswer);
                continue;
            }
            inFlight = PostLine(line);
        }
    }
    // End of input ends the host as "quit" does, once the command in flight
    // (and any dialog it holds open) is done.
    if (!open) WaitForSingleObject(g_channelOpen.Get(), INFINITE);
    if (inFlight) WaitForCommand(false);
    PostLine("quit");
    return 0;
}

bool ParseNumber(const std::string& text, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (!end || *end) return false;
    *value = v;
    return true;
}

std::string ItemsText() {
    HostState& host = Host();
    std::string text = "ok";
    for (DWORD i = 0; host.menuItems && i < host.menuItemCount; ++i) {
        const HostMenuItem& item = host.menuItems[i];
        char line[512];
        std::snprintf(line, sizeof line, " %lu:%lu:%lu:%lu:%lu:%s", static_cast<unsigned long>(i),
                      static_cast<unsigned long>(item.flags), static_cast<unsigned long>(item.state),
                      static_cast<unsigned long>(item.icon), static_cast<unsigned long>(item.commandId),
                      item.text ? item.text : "");
        text += line;
        text += '\t';
    }
    return text;
}
}  // namespace

std::string StateWord() {
    HostState& host = Host();
    if (!host.hasDatabase) return "none";
    return host.locked ? "locked" : "open";
}

bool StartControlChannel() {
    g_commandDone.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!g_commandDone) return false;
    g_hostDialogOpen.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!g_hostDialogOpen) return false;
    g_channelOpen.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!g_channelOpen) return false;
    // The reader runs until the process ends; nobody waits for it by its handle.
    KernelHandle thread(CreateThread(nullptr, 0, ReaderThread, nullptr, 0, nullptr));
    return thread.IsValid();
}

void OpenControlChannel() {
    WriteAnswer("ready");
    SetEvent(g_channelOpen.Get());
}

void CommandDone() { SetEvent(g_commandDone.Get()); }

void SetHostDialogOpen(bool open) {
    if (!g_hostDialogOpen) return;  // before the channel starts nobody can be told "busy"
    if (open) SetEvent(g_hostDialogOpen.Get());
    else ResetEvent(g_hostDialogOpen.Get());
}

void WriteAnswer(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    std::lock_guard<std::mutex> hold(g_outputLock);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string ExecuteCommand(const std::string& rawLine, bool* quit) {
    HostState& host = Host();
    std::string line = Trim(rawLine);
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));
    long number = 0;

    if (command == "state") {
        unsigned long enabled = (host.menuItems && host.menuItemCount > 2) ? host.menuItems[2].state : 0;
        return "ok " + StateWord() + " " + std::to_string(enabled);
    }
    if (command == "lock") {
        if (!host.hasDatabase) return "error: no database";
        host.locked = true;
        return "ok locked";
    }
    if (command == "unlock") {
        if (!host.hasDatabase) return "error: no database";
        SendMessageA(host.mainWindow, WM_COMMAND, kHostUnlockCommand, 0);
        return "ok " + StateWord();
    }
    if (command == "unlock-answer") {
        if (argument == "yes") host.unlockAnswer = UnlockAnswer::Yes;
        else if (argument == "no") host.unlockAnswer = UnlockAnswer::No;
        else if (argument == "dialog") host.unlockAnswer = UnlockAnswer::Dialog;
        else return "error: unlock-answer takes yes, no or dialog";
        return "ok";
    }
    if (command == "menu") {
        if (!ParseNumber(argument, &number) || number < 0 || !host.menuItems ||
            static_cast<DWORD>(number) >= host.menuItemCount)
            return "error: no menu item " + argument;
        SendMessageA(host.mainWindow, WM_COMMAND, host.menuItems[number].commandId, 0);
        return "ok";
    }
    if (command == "event") {
        if (!ParseNumber(argument, &number) || number < 0) return "error: bad event code " + argument;
        SendPluginEvent(static_cast<DWORD>(number), 0);
        return "ok";
    }
    if (command == "balloon-click" || command == "balloon-timeout") {
        LPARAM event = command == "balloon-click" ? NIN_BALLOONUSERCLICK : NIN_BALLOONTIMEOUT;
        SendMessageA(host.mainWindow, kHostTrayCallbackMessage, kHostTrayIconId, event);
        return "ok";
    }
    if (command == "choose-file") {
        host.chooserQueued = true;
        host.chooserAnswer = argument;
        return "ok";
    }
    if (command == "items") return ItemsText();
    if (command == "sealed") {
        // How many of the entries hold their password sealed: a plug-in
        // must seal again every password it unsealed.
        int count = host.entries ? host.entries->Count() : 0;
        int sealed = 0;
        for (int i = 0; i < count; ++i) sealed += host.entries->IsSealed(host.entries->At(i)) ? 1 : 0;
        return "ok " + std::to_string(sealed) + " of " + std::to_string(count);
    }
    if (command == "unlocks") return "ok " + std::to_string(host.unlockCommands);
    if (command == "refs") {
        return "ok api=" + std::to_string(host.apiReferences) + " objects=" + std::to_string(host.objectReferences);
    }
    if (command == "quit") {
        *quit = true;
        return "ok";
    }
    if (command.empty()) return "error: empty command";
    return "error: unknown command " + command;
}
