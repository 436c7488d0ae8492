/*
 * Tests a bare pipe name, joins it to the prefix and words the refusal.
 */
#include "pipe/pipe_name.h"

#include <cstring>

bool IsValidPipeName(const char* name) {
    if (!name || !name[0]) return false;
    size_t length = std::strlen(name);
    // The prefix is 9 characters without its terminating zero, so a name may have at most 256 - 9
    // = 247.
    if (length > static_cast<size_t>(kPipePathMaxLength) - (sizeof kPipePathPrefix - 1)) return false;
    // Without the unsigned cast, bytes from 128 up could be negative and be refused as control
    // characters.
    for (const char* c = name; *c; ++c)
        if (*c == '\\' || static_cast<unsigned char>(*c) < 32) return false;
    return true;
}

CString PipePath(const char* name) {
    CString path = kPipePathPrefix;
    path += name;
    return path;
}

CString InvalidPipeNameText(const char* name) {
    CString text;
    text.Format("\"%s\" cannot be the OpenSSH agent pipe's name.\n"
                "Give a bare name without a backslash, at most %d characters (for example openssh-ssh-agent).",
                name, kPipePathMaxLength - static_cast<int>(sizeof kPipePathPrefix - 1));
    return text;
}
