// The client side of the Windows OpenSSH agent pipe, as Windows' ssh.exe
// speaks it: open \\.\pipe\NAME, write framed requests, read framed
// replies, on one connection.
#ifndef KEYFERRY_TOOLS_PIPE_CLIENT_H
#define KEYFERRY_TOOLS_PIPE_CLIENT_H

#include <string>
#include <vector>

#include "tools/agent-request/pageant_client.h"

struct PipeSendOptions {
    // Bytes per write (0: all at once), with pauseMs between the writes.
    size_t chunk = 0;
    unsigned pauseMs = 50;
    // After writing, wait this long without reading, then hang up (a client
    // that never reads).
    unsigned stallMs = 0;
};

// Connects to path (waiting up to 5 s while every instance is busy), writes
// the bytes (one or several framed requests), and reads one framed reply
// for each request they hold. exchange->result is 1 when every reply came,
// 0 when the agent closed the connection before (exchange->reply then holds
// what came). False with a reason in error when the pipe cannot be opened
// (when no agent serves it: what to switch on) or written. With stallMs
// nothing is read and the result is 0.
bool ExchangeOverPipe(const std::string& path, const std::vector<unsigned char>& requests,
                      const PipeSendOptions& options, PageantExchange* exchange, std::string* error);

// Why path cannot be opened (code: GetLastError()), in words a user can act
// on: for a pipe nobody serves, which settings serve it.
std::string PipeOpenErrorText(const std::string& path, unsigned long code);

// The number of whole framed messages at the start of bytes.
size_t CountFramedMessages(const std::vector<unsigned char>& bytes);

#endif
