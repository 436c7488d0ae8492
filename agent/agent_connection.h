// CAgentConnection: what the agent keeps about one client connection between
// its requests: the sessions it was bound to (session-bind@openssh.com), in
// the order they came. A client of ssh binds the connection it
// authenticates over to that session; a connection forwarded into a remote
// host carries first the bindings of the sessions it was forwarded through
// (marked forwarding), then the session the remote client authenticates
// over. Destination-constrained keys are checked against these.
//
// Stream channels keep one per connection (CFramedConnection);
// a WM_COPYDATA request has no connection: it is answered with a fresh one.
// Used by the thread that answers the connection's requests, under the
// agent lock.
#ifndef KEYFERRY_AGENT_AGENT_CONNECTION_H
#define KEYFERRY_AGENT_AGENT_CONNECTION_H

#include <cstdint>

// One binding: the server's host key blob and the session identifier (the
// exchange hash of the session's first key exchange).
struct SessionBinding {
    unsigned char* hostKey;  // owned
    int32_t hostKeyLength;
    unsigned char* sessionId;  // owned
    int32_t sessionIdLength;
    bool forwarding;  // bound for forwarding the agent, not for authentication
};

class CAgentConnection {
public:
    // The most bindings a connection takes: a chain of hops longer than this
    // is refused.
    static constexpr int kMaxBindings = 16;
    // The longest session identifier taken (a SHA-512 exchange hash is 64).
    static constexpr int32_t kMaxSessionIdLength = 256;

    CAgentConnection() = default;
    // What keepsBindings false makes: the state of a request that has no
    // connection, which binds nothing (a bind would be forgotten at once).
    enum Kind { kStream, kSingleRequest };
    explicit CAgentConnection(Kind kind) : m_keepsBindings(kind == kStream) {}
    ~CAgentConnection();  // wipes and frees every binding
    CAgentConnection(const CAgentConnection&) = delete;
    CAgentConnection& operator=(const CAgentConnection&) = delete;

    // Whether binds are taken: false for a request without a connection.
    bool KeepsBindings() const { return m_keepsBindings; }
    int BindingCount() const { return m_count; }
    // 0 <= index < BindingCount().
    const SessionBinding& Binding(int index) const { return m_bindings[index]; }
    // The binding made last, or null when there is none.
    const SessionBinding* LastBinding() const { return m_count > 0 ? &m_bindings[m_count - 1] : nullptr; }
    // A binding with this session identifier is held.
    bool HasSessionId(const unsigned char* sessionId, int32_t length) const;

    // Appends a binding with copies of the bytes given; false (nothing
    // changed) when kMaxBindings are held.
    bool AddBinding(const unsigned char* hostKey, int32_t hostKeyLength, const unsigned char* sessionId,
                    int32_t sessionIdLength, bool forwarding);

    // Forgets every binding (for a connection object used again).
    void Clear();

private:
    SessionBinding m_bindings[kMaxBindings] = {};
    int m_count = 0;
    bool m_keepsBindings = true;
};

#endif
