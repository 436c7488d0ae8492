// The Unix-socket front end of the agent: one thread, one poll loop, many
// clients. Each connection keeps its client in the framed-request connection
// the plug-in's stream channels share (framed_connection.h): its bytes are
// cut into framed requests (uint32 big-endian length, then that many bytes);
// every request is handed whole to the answer function and its reply written
// whole before the next request of that connection is looked at, so replies
// come back in request order.
//
// A declared length above kAgentMaxStreamMessageLength - 4 closes that connection;
// so does a reply the answer function reports as empty or too long. Other
// connections are not affected by anything one client does: a connection
// the answer function asks to wait is set aside until its time comes, and
// the loop serves the others meanwhile. There is no fixed limit on clients:
// as many are served as descriptors allow.
#ifndef KEYFERRY_TOOLS_AGENT_SOCKET_SERVER_H
#define KEYFERRY_TOOLS_AGENT_SOCKET_SERVER_H

#include <poll.h>
#include <sys/types.h>

#include "agent/agent_core.h"  // kAgentMaxStreamMessageLength: one request or reply, its length field included
#include "framework/base/cstring.h"
#include "channel/framed_connection.h"
#include "framework/posix/stop_signals.h"
#include "framework/posix/unique_fd.h"
#include "framework/posix/unix_listener.h"

// One call of the answer function: where the request came from, and what
// the answer asks of the connection.
struct AgentAnswerCall {
    long long connection = 0;  // in: the connection's number, never reused while the server lives
    pid_t peerPid = 0;         // in: the client's process when it connected (SO_PEERCRED), 0 if unknown
    int waitMilliseconds = 0;  // out: see AgentAnswerFunction
    int wakeDescriptor = -1;   // out, with kAgentAnswerLater: ask again as soon as this is readable
    // in: what the agent keeps about the connection between its requests
    // (its session bindings); null for a request of no connection.
    CAgentConnection* agentConnection = nullptr;
};

// Answers the request at the start of buffer (its framing intact, at most
// capacity bytes) by writing the reply over it; returns the reply's length,
// length field included. call->waitMilliseconds is 0 on entry; a positive
// value left there holds the reply (and so every later request of the
// connection) back for that long. kAgentAnswerLater means "not yet": buffer
// is left as it was and the same request is handed over again after
// call->waitMilliseconds, or sooner when call->wakeDescriptor (left >= 0)
// becomes readable; meanwhile the connection is watched only for its client
// hanging up. Any other result <= 0, or one > capacity, drops the
// connection.
typedef int (*AgentAnswerFunction)(void* context, unsigned char* buffer, int capacity, AgentAnswerCall* call);
constexpr int kAgentAnswerLater = -2;  // not the core's -1 for a buffer it cannot use

// Told when a connection is closed (its client gone, a bad request, the
// server closing), so that what was started for it can be ended.
typedef void (*AgentConnectionClosedFunction)(void* context, long long connection);

// Called before every wait of the loop; returns the milliseconds after which
// it wants to be called again, or -1 when it has nothing pending.
typedef int (*AgentTickFunction)(void* context);

// Receives a one-line notice for the user (no line end).
typedef void (*AgentNoticeFunction)(void* context, const char* text);

class CAgentSocketServer {
public:
    CAgentSocketServer(AgentAnswerFunction answer, void* context);
    ~CAgentSocketServer();  // closes everything; removes the socket if still ours

    CAgentSocketServer(const CAgentSocketServer&) = delete;
    CAgentSocketServer& operator=(const CAgentSocketServer&) = delete;

    // Creates the listening socket at path with mode 0600. A path that exists
    // is replaced only when it is a socket nobody listens on; anything else
    // (a live agent, a file, a directory) refuses. Returns nonzero on
    // success; on failure message says why and nothing is left behind.
    int Listen(const char* path, CString& message);

    // Serves clients until Stop is called. Returns nonzero after a stop,
    // zero when the loop failed (message says why). Call after Listen.
    int Run(CString& message);

    // Makes Run return after the request in hand. Safe from a signal handler
    // and from another thread.
    void Stop();

    // Closes the listener and every connection and removes the socket file
    // when it is still the one Listen made. Called by the destructor.
    void Close();

    // Optional hooks; set them before Run.
    void SetTickFunction(AgentTickFunction tick, void* context) {
        m_tick = tick;
        m_tickContext = context;
    }
    void SetNoticeFunction(AgentNoticeFunction notice, void* context) {
        m_notice = notice;
        m_noticeContext = context;
    }
    void SetConnectionClosedFunction(AgentConnectionClosedFunction closed, void* context) {
        m_closed = closed;
        m_closedContext = context;
    }

    // Number of open client connections (for tests and diagnostics).
    int ConnectionCount() const { return m_connectionCount; }

    // When accepting fails for want of descriptors or memory, the listener is
    // left alone until a connection closes or this many milliseconds pass.
    // The first failure is told through the notice function, and then none
    // until every waiting client has been accepted.
    static constexpr int kAcceptPauseMilliseconds = 250;

private:
    struct Connection;

    void AcceptClients();
    // Reads what the socket has; false when the connection must close.
    bool ReadFrom(Connection* c);
    // Answers buffered requests and writes replies while the socket takes
    // them and the connection is not held back; false when the connection
    // must close.
    bool Serve(Connection* c);
    void CloseConnection(int index);
    void CloseConnection(Connection* c);
    // Serves the held connections whose time has come.
    void ReleaseHeldConnections();
    // Milliseconds until the loop must wake up by itself, or -1.
    int WakeUpTimeout();
    // Room for count connections in m_connections and the poll arrays.
    void Reserve(int count);

    AgentAnswerFunction m_answer;
    void* m_context;
    UniqueFd m_listener;
    CStopPipe m_stopPipe;
    CString m_path;
    UnixSocketIdentity m_socket;
    Connection** m_connections = nullptr;  // m_connectionCount of them, in no particular order
    int m_connectionCount = 0;
    int m_capacity = 0;                       // entries of m_connections and m_polled; (m_pollSet - 2) / 2
    struct pollfd* m_pollSet = nullptr;       // the stop pipe, the listener, then one or two per connection
    Connection** m_polled = nullptr;          // the connections polled, in m_pollSet's order
    long long m_nextConnection = 1;
    AgentTickFunction m_tick = nullptr;
    void* m_tickContext = nullptr;
    AgentNoticeFunction m_notice = nullptr;
    void* m_noticeContext = nullptr;
    AgentConnectionClosedFunction m_closed = nullptr;
    void* m_closedContext = nullptr;
    bool m_acceptPaused = false;      // the listener is not polled
    long long m_acceptResumeAt = 0;   // monotonic milliseconds
    bool m_acceptFailureTold = false;  // reported, and clients still wait
};

#endif
