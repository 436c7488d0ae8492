#include <cstdio>

#include "framework/base/message_box.h"

// No message boxes here: the text goes to the user's terminal.
int PlatformMessageBox(void*, const char* text, const char* caption, unsigned) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return kIdOk;
}
