// The session-bind@openssh.com extension: a client binds its agent
// connection to an SSH session by handing over the server's host key, the
// session identifier and the host key's signature over that identifier, as
// the server sent it in its first key exchange, and says whether the
// connection is used for authentication or forwarded into the session.
#ifndef KEYFERRY_AGENT_SESSION_BIND_H
#define KEYFERRY_AGENT_SESSION_BIND_H

#include <cstdint>

#include "agent/agent_connection.h"
#include "pubkey/wire_cursor.h"

// The fields of a bind request, pointing into the request.
struct SessionBindRequest {
    const unsigned char* hostKey;
    int32_t hostKeyLength;
    const unsigned char* sessionId;
    int32_t sessionIdLength;
    const unsigned char* signature;
    int32_t signatureLength;
    bool forwarding;
};

// Reads the extension's data (after its name): string host key, string
// session identifier, string signature, byte forwarding (0 or 1), and
// nothing after. False for anything else, *request then unchanged.
bool ReadSessionBind(WireCursor data, SessionBindRequest* request);

// Why a bind was refused.
enum class SessionBindResult {
    kBound,
    kMalformed,          // the request does not read
    kBoundForAuthentication,  // a binding for authentication is held: nothing may follow it
    kRepeatedSession,    // the session identifier is bound already
    kTooManyBindings,    // CAgentConnection::kMaxBindings are held
    kBadSessionId,       // empty, or longer than kMaxSessionIdLength
    kBadSignature,       // the host key is not one we read, or the signature does not verify
    kNoConnection,       // the request came without a connection to bind (WM_COPYDATA)
};

// Reads, checks and records one bind on connection; anything but kBound
// leaves connection as it was.
SessionBindResult BindSession(CAgentConnection& connection, WireCursor data);

#endif
