// The one place where the core shows a message box.
//
// On Windows the default shows a real MessageBoxA; elsewhere it writes
// "caption: text" to stderr and answers kIdOk. Tests replace it with
// SetMessageBoxHook to record what would have been shown and to answer.
// On Windows, the environment variable KEYFERRY_MESSAGE_BOXES=stderr makes
// the default behave as elsewhere, for unattended runs of test programs.
#ifndef KEYFERRY_FRAMEWORK_BASE_MESSAGE_BOX_H
#define KEYFERRY_FRAMEWORK_BASE_MESSAGE_BOX_H

// The Win32 values, so that callers can pass them straight through.
constexpr unsigned kMbOk = 0x00000000;
constexpr unsigned kMbOkCancel = 0x00000001;
constexpr unsigned kMbYesNo = 0x00000004;
constexpr unsigned kMbIconError = 0x00000010;
constexpr unsigned kMbIconQuestion = 0x00000020;
constexpr unsigned kMbIconWarning = 0x00000030;
constexpr unsigned kMbIconInformation = 0x00000040;
constexpr unsigned kMbSystemModal = 0x00001000;
constexpr unsigned kMbTaskModal = 0x00002000;
constexpr unsigned kMbSetForeground = 0x00010000;
constexpr unsigned kMbTopmost = 0x00040000;

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// owner is a window handle (HWND) or null. Blocks until the box is closed;
// returns the button chosen.
int ShowMessageBox(void* owner, const char* text, const char* caption, unsigned type);

using MessageBoxHook = int (*)(void* owner, const char* text, const char* caption, unsigned type);

// Replaces the platform's box (null restores it); returns the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

#endif
