// The Windows OpenSSH agent pipe's name: a bare name such as
// "openssh-ssh-agent", served as \\.\pipe\NAME.
#ifndef KEYFERRY_PIPE_PIPE_NAME_H
#define KEYFERRY_PIPE_PIPE_NAME_H

#include "framework/base/cstring.h"

inline constexpr char kPipePathPrefix[] = "\\\\.\\pipe\\";
// The longest full path (prefix and name) a pipe may have.
constexpr int kPipePathMaxLength = 256;

// True for a name that is not empty, holds no backslash and no character
// below 32, and whose full path is at most kPipePathMaxLength characters.
bool IsValidPipeName(const char* name);
// \\.\pipe\ followed by name.
CString PipePath(const char* name);

// The text of the settings dialog's box for a name IsValidPipeName refuses.
CString InvalidPipeNameText(const char* name);

#endif
