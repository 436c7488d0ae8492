#include "tools/keyferry-agent/agent_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/base/memory.h"
#include "framework/base/monotonic_clock.h"
#include "framework/posix/unix_listener.h"
#include "tools/keyferry-agent/peer_program.h"

// One client: its bytes in and out kept by the shared framed-request
// connection, which hands each whole request to AnswerThrough.
struct CAgentSocketServer::Connection final : CFramedConnection::Owner {
    Connection(CAgentSocketServer* owner, int descriptor, long long number)
        : server(owner), fd(descriptor), id(number), peerPid(PeerProcess(descriptor)), framed(nullptr, nullptr) {
        framed.SetConnectionAnswer(&AnswerThrough, this);
    }

    // Every request goes to the answer function, which decides itself.
    RequestVerdict LetThrough(CFramedConnection&) override { return RequestVerdict::kAnswer; }
    // The server's answer function, its wait kept for the connection.
    static int AnswerThrough(void* context, unsigned char* buffer, int capacity, CAgentConnection& agent) {
        Connection* c = static_cast<Connection*>(context);
        AgentAnswerCall call;
        call.connection = c->id;
        call.peerPid = c->peerPid;
        call.agentConnection = &agent;
        const int result = c->server->m_answer(c->server->m_context, buffer, capacity, &call);
        c->wait = call.waitMilliseconds;
        c->wakeFd = result == kAgentAnswerLater ? call.wakeDescriptor : -1;
        return result;
    }

    CAgentSocketServer* server;
    int fd;
    long long id;
    pid_t peerPid;
    CFramedConnection framed;
    bool peerClosed = false;  // the client will send nothing more
    long long heldUntil = 0;  // monotonic milliseconds; while in the future the
                              // connection is not served (nor read: only a
                              // hang-up is watched for while wakeFd is set)
    int wait = 0;             // what the last answer asked to wait
    int wakeFd = -1;          // while held: ask again once this is readable
    int pollIndex = -1;       // its entries in the poll set of this round
    int wakeIndex = -1;
};

static_assert(kAgentAnswerLater == kRequestAnswerLater, "the connection's own \"not yet\"");

namespace {

// Failures of accept that leave the pending client queued: retrying at once
// fails the same way, and the listener stays readable.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

CAgentSocketServer::CAgentSocketServer(AgentAnswerFunction answer, void* context)
    : m_answer(answer), m_context(context) {
    m_stopPipe.Open();  // Listen tells when it failed
}

CAgentSocketServer::~CAgentSocketServer() {
    Close();
    FreeMemory(m_connections);
    FreeMemory(m_pollSet);
    FreeMemory(m_polled);
}

void CAgentSocketServer::Reserve(int count) {
    if (count <= m_capacity) return;
    int capacity = m_capacity < 16 ? 16 : m_capacity;
    while (capacity < count) capacity *= 2;
    m_connections = static_cast<Connection**>(ResizeArray(m_connections, uint32_t(capacity), sizeof(Connection*)));
    m_polled = static_cast<Connection**>(ResizeArray(m_polled, uint32_t(capacity), sizeof(Connection*)));
    m_pollSet = static_cast<struct pollfd*>(ResizeArray(m_pollSet, 2 * uint32_t(capacity) + 2, sizeof(struct pollfd)));
    m_capacity = capacity;
}

int CAgentSocketServer::Listen(const char* path, CString& message) {
    if (!m_stopPipe.IsOpen()) {
        message = "cannot create the stop pipe";
        return 0;
    }
    if (m_listener.IsValid()) {
        message = "already listening";
        return 0;
    }
    UnixSocketIdentity made;
    int fd = ListenOnUnixPath(path, message, &made);
    if (fd < 0) return 0;
    m_listener.Reset(fd);
    m_path = path;
    m_socket = made;
    return 1;
}

void CAgentSocketServer::Stop() { m_stopPipe.Signal(); }

void CAgentSocketServer::Close() {
    for (int i = m_connectionCount - 1; i >= 0; --i) CloseConnection(i);
    if (m_listener.IsValid()) {
        m_listener.Reset();
        RemoveUnixSocket(m_path, m_socket);
    }
}

void CAgentSocketServer::CloseConnection(int index) {
    Connection* c = m_connections[index];
    if (m_closed) m_closed(m_closedContext, c->id);
    close(c->fd);
    delete c;  // the framed connection wipes its buffers
    m_connections[index] = m_connections[m_connectionCount - 1];
    m_connections[m_connectionCount - 1] = nullptr;
    --m_connectionCount;
    m_acceptPaused = false;  // a descriptor is free again
}

void CAgentSocketServer::CloseConnection(Connection* c) {
    for (int j = 0; j < m_connectionCount; ++j) {
        if (m_connections[j] == c) {
            CloseConnection(j);
            return;
        }
    }
}

void CAgentSocketServer::AcceptClients() {
    for (;;) {
        int fd = accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (IsResourceShortage(errno)) {
                if (!m_acceptFailureTold && m_notice) {
                    CString text;
                    text.Format("cannot accept new clients (%s); they wait until a connection closes",
                                strerror(errno));
                    m_notice(m_noticeContext, text);
                }
                m_acceptFailureTold = true;
                m_acceptPaused = true;
                m_acceptResumeAt = MonotonicMilliseconds() + kAcceptPauseMilliseconds;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_acceptFailureTold = false;  // nobody waits any more: the spell is over
            }
            return;  // EAGAIN: all taken; anything else: try again on the next wake-up
        }
        if (!PeerIsTrusted(fd)) {
            close(fd);
            continue;
        }
        Reserve(m_connectionCount + 1);
        m_connections[m_connectionCount++] = new Connection(this, fd, m_nextConnection++);
    }
}

bool CAgentSocketServer::ReadFrom(Connection* c) {
    int room = 0;
    unsigned char* space = c->framed.InputSpace(room);
    // No room: a whole request waits (held back), or the connection ended.
    if (!space) return Serve(c);
    ssize_t got = recv(c->fd, space, size_t(room), 0);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (got == 0) {
        c->peerClosed = true;
        c->framed.ReceivedEnd();
    } else {
        c->framed.Received(int(got));
    }
    return Serve(c);
}

bool CAgentSocketServer::Serve(Connection* c) {
    for (;;) {
        if (c->heldUntil != 0) {
            if (MonotonicMilliseconds() < c->heldUntil) return true;
            c->heldUntil = 0;
            c->wakeFd = -1;
        }
        int length = 0;
        const unsigned char* output = c->framed.Output(length);
        if (length > 0) {
            ssize_t sent = send(c->fd, output, size_t(length), MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c->framed.Sent(int(sent));
            continue;
        }
        // A declared length too long, a bad reply, or the client gone with
        // everything answered.
        if (c->framed.IsEnded()) return false;
        if (!c->framed.HasWholeRequest()) return !c->peerClosed;
        c->framed.Serve(*c);
        if (c->framed.IsEnded() && !c->framed.HasOutput()) return false;
        if (c->framed.HasWholeRequest()) {
            // Not yet: the same request is asked again after the wait.
            c->heldUntil = MonotonicMilliseconds() + (c->wait > 0 ? c->wait : 1);
            return true;
        }
        // The reply waits as long as the answer asked.
        if (c->wait > 0) c->heldUntil = MonotonicMilliseconds() + c->wait;
    }
}

void CAgentSocketServer::ReleaseHeldConnections() {
    const long long now = MonotonicMilliseconds();
    for (int i = 0; i < m_connectionCount;) {
        Connection* c = m_connections[i];
        if (c->heldUntil != 0 && c->heldUntil <= now && !Serve(c)) {
            CloseConnection(i);  // the last one moved here: look at index i again
            continue;
        }
        ++i;
    }
}

int CAgentSocketServer::WakeUpTimeout() {
    int timeout = m_tick ? m_tick(m_tickContext) : -1;
    if (m_acceptPaused) {
        long long left = m_acceptResumeAt - MonotonicMilliseconds();
        if (left <= 0) {
            m_acceptPaused = false;
        } else if (timeout < 0 || left < timeout) {
            timeout = int(left);
        }
    }
    const long long now = MonotonicMilliseconds();
    for (int i = 0; i < m_connectionCount; ++i) {
        const long long heldUntil = m_connections[i]->heldUntil;
        if (heldUntil == 0) continue;
        const long long left = heldUntil > now ? heldUntil - now : 0;
        if (timeout < 0 || left < timeout) timeout = int(left);
    }
    return timeout;
}

int CAgentSocketServer::Run(CString& message) {
    if (!m_listener.IsValid()) {
        message = "not listening";
        return 0;
    }
    Reserve(1);
    for (;;) {
        ReleaseHeldConnections();
        const int timeout = WakeUpTimeout();
        struct pollfd* fds = m_pollSet;
        fds[0] = {m_stopPipe.ReadEnd(), POLLIN, 0};
        fds[1] = {m_acceptPaused ? -1 : m_listener.Get(), POLLIN, 0};  // poll skips a negative descriptor
        int count = 0;
        int entries = 2;
        for (int i = 0; i < m_connectionCount; ++i) {
            Connection* c = m_connections[i];
            c->pollIndex = c->wakeIndex = -1;
            if (c->heldUntil != 0 && c->wakeFd < 0) continue;  // its time comes through the timeout
            m_polled[count++] = c;
            c->pollIndex = entries;
            if (c->heldUntil != 0) {
                // Waiting for the answer function's descriptor; the client is
                // not read meanwhile, but its hang-up ends what it waits for.
                fds[entries++] = {c->fd, 0, 0};
                c->wakeIndex = entries;
                fds[entries++] = {c->wakeFd, POLLIN, 0};
            } else {
                fds[entries++] = {c->fd, short(c->framed.HasOutput() ? POLLOUT : POLLIN), 0};
            }
        }
        int ready = poll(fds, nfds_t(entries), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            message.Format("poll failed on %s: %s", m_path.GetString(), strerror(errno));
            return 0;
        }
        if (fds[0].revents != 0) {
            m_stopPipe.Drain();
            return 1;
        }
        // Connections first (their indices move as others close), then new
        // clients: accepting may move the poll arrays.
        for (int i = 0; i < count; ++i) {
            Connection* c = m_polled[i];
            const short revents = fds[c->pollIndex].revents;
            bool keep = true;
            if (c->wakeIndex >= 0) {
                if (revents != 0) {
                    keep = false;  // the client hung up while its request waited
                } else if (fds[c->wakeIndex].revents != 0) {
                    c->heldUntil = 0;  // ask again now
                    c->wakeFd = -1;
                    keep = Serve(c);
                }
            } else if (revents == 0) {
                continue;
            } else if (revents & POLLNVAL) {
                keep = false;
            } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // POLLHUP/POLLERR show up as a failing or empty read.
                keep = c->framed.HasOutput() ? Serve(c) : ReadFrom(c);
            } else {
                keep = Serve(c);
            }
            if (!keep) CloseConnection(c);
        }
        if (!m_acceptPaused && (fds[1].revents & POLLIN)) AcceptClients();
    }
}
