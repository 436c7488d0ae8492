#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "framework/base/memory.h"
#include "framework/base/message_box.h"

[[noreturn]] void FatalError(const char* format, ...) {
    // Formatted into a fixed buffer: this runs when memory is exhausted, so
    // it must not depend on the allocator that just failed.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ShowMessageBox(nullptr, text, "Pageant Fatal Error", kMbSystemModal | kMbIconError);
    std::exit(1);
}
