// UniqueFd: sole owner of one POSIX file descriptor (a file, a pipe's end,
// a socket), closed when the owner goes out of scope or is reset.
#ifndef KEYFERRY_FRAMEWORK_POSIX_UNIQUE_FD_H
#define KEYFERRY_FRAMEWORK_POSIX_UNIQUE_FD_H

#include <unistd.h>

#include "framework/base/unique_handle.h"

struct FdTraits {
    using Type = int;
    static int Invalid() { return -1; }
    static bool IsHandle(int fd) { return fd >= 0; }
    static void Close(int fd) { close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

#endif
