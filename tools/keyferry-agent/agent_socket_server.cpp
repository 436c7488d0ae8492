#include "agent_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "byte_order.h"
#include "memory.h"
#include "monotonic_clock.h"
#include "unix_listener.h"

// One client. in holds bytes received and not yet answered (at most one
// request's worth: a complete request is always taken out before more is
// read, unless the connection is held); out holds the reply being written.
struct CAgentSocketServer::Connection {
    int fd;
    unsigned char* in;
    int inLength;
    unsigned char* out;
    int outLength;
    int outSent;
    bool peerClosed;      // the client will send nothing more
    long long heldUntil;  // monotonic milliseconds; while in the future the
                          // connection is neither polled nor served
};

namespace {

// Failures of accept that leave the pending client queued: retrying at once
// fails the same way, and the listener stays readable.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

CAgentSocketServer::CAgentSocketServer(AgentAnswerFunction answer, void* context)
    : m_answer(answer), m_context(context) {
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
    }
}

CAgentSocketServer::~CAgentSocketServer() {
    Close();
    if (m_stopPipe[0] >= 0) close(m_stopPipe[0]);
    if (m_stopPipe[1] >= 0) close(m_stopPipe[1]);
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
    m_pollSet = static_cast<struct pollfd*>(ResizeArray(m_pollSet, uint32_t(capacity) + 2, sizeof(struct pollfd)));
    m_capacity = capacity;
}

int CAgentSocketServer::Listen(const char* path, CString& message) {
    if (m_stopPipe[0] < 0) {
        message = "cannot create the stop pipe";
        return 0;
    }
    if (m_listener >= 0) {
        message = "already listening";
        return 0;
    }
    UnixSocketIdentity made;
    int fd = ListenOnUnixPath(path, message, &made);
    if (fd < 0) return 0;
    m_listener = fd;
    m_path = path;
    m_socket = made;
    return 1;
}

void CAgentSocketServer::Stop() {
    if (m_stopPipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(m_stopPipe[1], &byte, 1);  // a full pipe already says "stop"
        (void)ignored;
    }
}

void CAgentSocketServer::Close() {
    for (int i = m_connectionCount - 1; i >= 0; --i) CloseConnection(i);
    if (m_listener >= 0) {
        close(m_listener);
        m_listener = -1;
        RemoveUnixSocket(m_path, m_socket);
    }
}

void CAgentSocketServer::CloseConnection(int index) {
    Connection* c = m_connections[index];
    close(c->fd);
    WipeMemory(c->in, kAgentMaxMessageLength);
    WipeMemory(c->out, kAgentMaxMessageLength);
    FreeMemory(c->in);
    FreeMemory(c->out);
    FreeMemory(c);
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
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        Connection* c = AllocArrayOf<Connection>(1);
        c->fd = fd;
        c->in = AllocArrayOf<unsigned char>(kAgentMaxMessageLength);
        c->out = AllocArrayOf<unsigned char>(kAgentMaxMessageLength);
        c->inLength = 0;
        c->outLength = 0;
        c->outSent = 0;
        c->peerClosed = false;
        c->heldUntil = 0;
        m_connections[m_connectionCount++] = c;
    }
}

bool CAgentSocketServer::ReadFrom(Connection* c) {
    // Serve has taken out every complete request, so there is room.
    ssize_t got = recv(c->fd, c->in + c->inLength, size_t(kAgentMaxMessageLength - c->inLength), 0);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (got == 0) {
        c->peerClosed = true;
    } else {
        c->inLength += int(got);
    }
    return Serve(c);
}

bool CAgentSocketServer::Serve(Connection* c) {
    for (;;) {
        if (c->heldUntil != 0) {
            if (MonotonicMilliseconds() < c->heldUntil) return true;
            c->heldUntil = 0;
        }
        if (c->outSent < c->outLength) {
            ssize_t sent = send(c->fd, c->out + c->outSent, size_t(c->outLength - c->outSent), MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c->outSent += int(sent);
            if (c->outSent < c->outLength) continue;
            WipeMemory(c->out, size_t(c->outLength));
            c->outLength = c->outSent = 0;
        }
        if (c->inLength < 4) return !c->peerClosed;
        uint32_t declared = LoadBigEndian32(c->in);
        if (declared > uint32_t(kAgentMaxMessageLength - 4)) return false;
        int total = 4 + int(declared);
        if (c->inLength < total) return !c->peerClosed;

        // The answer is written over the request, so it gets its own buffer;
        // the request leaves in only once it is answered, and bytes of the
        // next request stay behind there.
        memcpy(c->out, c->in, size_t(total));
        int wait = 0;
        int replyLength = m_answer(m_context, c->out, kAgentMaxMessageLength, &wait);
        if (replyLength == kAgentAnswerLater) {
            WipeMemory(c->out, size_t(total));
            c->heldUntil = MonotonicMilliseconds() + (wait > 0 ? wait : 1);
            return true;
        }
        memmove(c->in, c->in + total, size_t(c->inLength - total));
        WipeMemory(c->in + (c->inLength - total), size_t(total));
        c->inLength -= total;
        if (replyLength <= 0 || replyLength > kAgentMaxMessageLength) {
            WipeMemory(c->out, kAgentMaxMessageLength);
            return false;
        }
        // Whatever of the request the reply did not overwrite goes now.
        if (replyLength < total) WipeMemory(c->out + replyLength, size_t(total - replyLength));
        c->outLength = replyLength;
        c->outSent = 0;
        if (wait > 0) c->heldUntil = MonotonicMilliseconds() + wait;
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
    if (m_listener < 0) {
        message = "not listening";
        return 0;
    }
    Reserve(1);
    for (;;) {
        ReleaseHeldConnections();
        const int timeout = WakeUpTimeout();
        struct pollfd* fds = m_pollSet;
        fds[0] = {m_stopPipe[0], POLLIN, 0};
        fds[1] = {m_acceptPaused ? -1 : m_listener, POLLIN, 0};  // poll skips a negative descriptor
        int count = 0;
        for (int i = 0; i < m_connectionCount; ++i) {
            Connection* c = m_connections[i];
            if (c->heldUntil != 0) continue;  // its time comes through the timeout
            m_polled[count] = c;
            fds[2 + count] = {c->fd, short(c->outSent < c->outLength ? POLLOUT : POLLIN), 0};
            ++count;
        }
        int ready = poll(fds, nfds_t(2 + count), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            message.Format("poll failed on %s: %s", m_path.GetString(), strerror(errno));
            return 0;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(m_stopPipe[0], drain, sizeof drain) > 0) {
            }
            return 1;
        }
        // Connections first (their indices move as others close), then new
        // clients: accepting may move the poll arrays.
        for (int i = 0; i < count; ++i) {
            short revents = fds[2 + i].revents;
            if (revents == 0) continue;
            Connection* c = m_polled[i];
            bool keep;
            if (revents & POLLNVAL) {
                keep = false;
            } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // POLLHUP/POLLERR show up as a failing or empty read.
                keep = (c->outSent < c->outLength) ? Serve(c) : ReadFrom(c);
            } else {
                keep = Serve(c);
            }
            if (!keep) CloseConnection(c);
        }
        if (!m_acceptPaused && (fds[1].revents & POLLIN)) AcceptClients();
    }
}
