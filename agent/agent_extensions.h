// Extension requests (message 27): string name, then the named
// extension's data. "query" names the extensions we have;
// "session-bind@openssh.com" binds the connection to a session
// (session_bind.h). A name we do not have gets SSH_AGENT_FAILURE, one we
// have that fails SSH_AGENT_EXTENSION_FAILURE, so that a client can tell
// the two apart.
#ifndef KEYFERRY_AGENT_AGENT_EXTENSIONS_H
#define KEYFERRY_AGENT_AGENT_EXTENSIONS_H

#include "agent/agent_connection.h"
#include "pubkey/wire_cursor.h"

// The extension names "query" answers with, in this order.
extern const char* const kAgentExtensionNames[];
constexpr int kAgentExtensionNameCount = 2;

// Answers the extension request whose body (after the type byte) is body,
// writing the reply at buffer[0] (capacity bytes, at least 5); returns the
// reply's length. Only connection may change, and only on success.
int AnswerExtension(CAgentConnection& connection, WireCursor body, unsigned char* buffer, int capacity);

#endif
