// The program on the other end of a client connection, for the confirmation
// prompt: its process number (SO_PEERCRED, taken when the client connected)
// and the name of its executable.
#ifndef KEYFERRY_TOOLS_PEER_PROGRAM_H
#define KEYFERRY_TOOLS_PEER_PROGRAM_H

#include <sys/types.h>

#include "framework/base/cstring.h"

// The process number of the peer of a connected Unix socket, or 0.
pid_t PeerProcess(int socket);

// The file name (no directory) of pid's executable from /proc/PID/exe, or
// its command name from /proc/PID/comm when that cannot be read; "" when
// neither can (the process is gone, or pid is 0).
CString ProgramNameOfProcess(pid_t pid);

// text with control characters (and DEL) as '?'.
CString PrintableText(const char* text);

// How the requester is named: "ssh-keygen (pid 4242)", "an unknown program
// (pid 4242)" when its name cannot be read, "an unknown program" without a
// pid. Printable.
CString RequesterText(const char* program, pid_t pid);

// The text the user is asked, as ssh-agent words it, with one more line
// naming the program that asks:
//   Allow use of key COMMENT?
//   Key fingerprint SHA256:...
//   Requested by ssh-keygen (pid 4242)
// Control characters in the comment and the name become '?', so that no
// text a client chose can add or change a line.
CString ConfirmationPromptText(const char* comment, const char* fingerprint, const char* program, pid_t pid);

#endif
