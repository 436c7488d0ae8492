#include "agent/session_bind.h"

#include "framework/base/cstring.h"
#include "pubkey/certificate.h"
#include "pubkey/wire_encoding.h"

bool ReadSessionBind(WireCursor data, SessionBindRequest* request) {
    SessionBindRequest fields;
    fields.hostKey = GetString(&data, &fields.hostKeyLength);
    if (!fields.hostKey) return false;
    fields.sessionId = GetString(&data, &fields.sessionIdLength);
    if (!fields.sessionId) return false;
    fields.signature = GetString(&data, &fields.signatureLength);
    if (!fields.signature) return false;
    if (data.remaining != 1 || data.position[0] > 1) return false;
    fields.forwarding = data.position[0] == 1;
    *request = fields;
    return true;
}

SessionBindResult BindSession(CAgentConnection& connection, WireCursor data) {
    SessionBindRequest bind;
    if (!ReadSessionBind(data, &bind)) return SessionBindResult::kMalformed;
    if (!connection.KeepsBindings()) return SessionBindResult::kNoConnection;
    if (bind.sessionIdLength < 1 || bind.sessionIdLength > CAgentConnection::kMaxSessionIdLength)
        return SessionBindResult::kBadSessionId;
    // A connection used for authentication ends its chain of hops: a bind
    // after it would let the connection pose as another session's.
    const SessionBinding* last = connection.LastBinding();
    if (last && !last->forwarding) return SessionBindResult::kBoundForAuthentication;
    if (connection.HasSessionId(bind.sessionId, bind.sessionIdLength)) return SessionBindResult::kRepeatedSession;
    if (connection.BindingCount() >= CAgentConnection::kMaxBindings) return SessionBindResult::kTooManyBindings;
    // The host key's signature over the session identifier, in the key's
    // own method (an RSA key's any of the three); a key type we do not read
    // cannot be checked, so it binds nothing.
    bool checked = false;
    CString error;
    const bool verified = CheckCertificateSignature(bind.hostKey, bind.hostKeyLength, bind.signature,
                                                    bind.signatureLength, bind.sessionId, bind.sessionIdLength,
                                                    &checked, &error);
    if (!checked || !verified) return SessionBindResult::kBadSignature;
    if (!connection.AddBinding(bind.hostKey, bind.hostKeyLength, bind.sessionId, bind.sessionIdLength,
                               bind.forwarding))
        return SessionBindResult::kTooManyBindings;
    return SessionBindResult::kBound;
}
