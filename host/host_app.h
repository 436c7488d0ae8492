// The stand-in host's state and its parts: the services offered to the
// plug-in, the main window with the tray icon and the unlock command, and
// the control channel on standard input and output. Everything runs on the
// host's user-interface thread except the channel's reader.
#ifndef KEYFERRY_HOST_HOST_APP_H
#define KEYFERRY_HOST_HOST_APP_H

#include <memory>
#include <string>

#include "host/config_store.h"
#include "host/entry_table.h"
#include "plugin/host_api.h"

enum class UnlockAnswer { Dialog, Yes, No };

struct HostState {
    HWND mainWindow = nullptr;
    HINSTANCE instance = nullptr;
    ConfigStore config;

    bool hasDatabase = false;
    bool locked = false;
    unsigned char masterDigest[32] = {};  // SHA-256 of the master password (SetMasterPassword)
    std::unique_ptr<EntryTable> entries;

    // How the next unlock command is answered; back to Dialog after use.
    UnlockAnswer unlockAnswer = UnlockAnswer::Dialog;
    // How many unlock commands the host has received.
    long unlockCommands = 0;
    // The next file chooser's answer, when one is queued.
    bool chooserQueued = false;
    std::string chooserAnswer;

    // The plug-in object, borrowed from kphost_main's holder; null when none.
    PluginApi* plugin = nullptr;
    HostMenuItem* menuItems = nullptr;
    DWORD menuItemCount = 0;

    // References held by the plug-in: on the HostApi object, and on every
    // other object handed out.
    long apiReferences = 0;
    long objectReferences = 0;
};

HostState& Host();

// The master password of the database, remembered as its digest only (the
// clear text stays with the caller, who wipes it). An empty one until set.
void SetMasterPassword(const std::string& master);
// Whether typed is the master password.
bool IsMasterPassword(const char* typed);

// The HostApi object (one per process); its reference count is
// HostState::apiReferences.
HostApi* HostApiObject();

// Main window: created visible, owns tray icon 157 (callback 32778). The
// icon is never removed explicitly: it goes with the window at exit (Wine's
// tray needs seconds to remove one).
bool CreateMainWindow(HINSTANCE instance);
// The unlock command: answers by Host().unlockAnswer; sends the plug-in
// event 26 after the workspace is opened.
void RunUnlockCommand();
// Delivers event code to the plug-in, if one is loaded.
void SendPluginEvent(DWORD code, LPARAM argument1);

// Control channel: starts the reader of standard input. It answers
// "box-answer BUTTON" at once, from the start; every other line waits for
// OpenControlChannel, which writes "ready". Each such line becomes one
// command executed on the main window's thread, answered by one line; a
// line that comes while a command waits on one of the host's own dialogs is
// answered "busy: a dialog is open" and not run.
bool StartControlChannel();
// Lets the commands run: the plug-in is loaded and the database open.
void OpenControlChannel();

// The plug-in's message boxes: each one writes "box: CAPTION: TEXT" (line
// breaks as tabs) before it shows. Points the plug-in's import of
// MessageBoxA at the host; false when that cannot be done.
bool RelayPluginMessageBoxes(HMODULE plugin);
// Clicks BUTTON (ok, cancel, yes, no, ...) on the oldest open box of the
// plug-in and waits until it closes; the answer line.
std::string AnswerMessageBox(const std::string& button);
// Tells the reader whether one of the host's own modal dialogs is open.
void SetHostDialogOpen(bool open);
// Writes one answer line to standard output (from either thread).
void WriteAnswer(const std::string& line);
// The message by which the reader hands a line to the main window.
constexpr UINT kControlCommandMessage = WM_APP + 1;
// Runs one command line (on the UI thread); returns the answer line.
// Sets *quit for "quit".
std::string ExecuteCommand(const std::string& line, bool* quit);
// Lets the reader go on to the next line.
void CommandDone();
// The workspace's state as the control channel tells it: "none" (no
// database), "locked" or "open".
std::string StateWord();

#endif
