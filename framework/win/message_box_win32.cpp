#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/win/win32.h"
#include "framework/base/message_box.h"

// Unattended runs (test programs under Wine, death tests that read stderr)
// set KEYFERRY_MESSAGE_BOXES=stderr: the text then goes to stderr as on other
// platforms, and nothing waits for a click.
int PlatformMessageBox(void* owner, const char* text, const char* caption, unsigned type) {
    const char* mode = std::getenv("KEYFERRY_MESSAGE_BOXES");
    if (mode && std::strcmp(mode, "stderr") == 0) {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
        std::fflush(stderr);
        return kIdOk;
    }
    return MessageBoxA(static_cast<HWND>(owner), text, caption, type);
}
