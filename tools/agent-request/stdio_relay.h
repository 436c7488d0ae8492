// agent-request.exe --stdio: the agent's stream on standard input and
// output, for a program that cannot reach the agent itself but can start a
// Windows program (keyferry-bridge --exec from WSL2): framed requests in,
// framed replies out, until the end of input.
#ifndef KEYFERRY_TOOLS_STDIO_RELAY_H
#define KEYFERRY_TOOLS_STDIO_RELAY_H

#include <cstdint>
#include <string>

// The largest request taken through the pipe (the length field's value):
// what OpenSSH's agents accept. Through the window the mapping is the limit.
constexpr uint32_t kStdioMaxPipeMessage = 256 * 1024;

// Relays until the end of standard input: each request goes through the
// "Pageant" window in a mapping of mappingSize bytes, or, when pipePath is
// not empty, on one connection to that pipe. A request too large for the
// channel, or one the window refused, gets SSH_AGENT_FAILURE; no agent, a
// request cut short by the end of input, or a broken reply ends it with a
// message on standard error. The exit status: 0 at the end of input, 1 else.
int RelayStandardStreams(uint32_t mappingSize, const std::string& pipePath);

#endif
