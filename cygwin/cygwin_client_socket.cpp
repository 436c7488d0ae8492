#include "cygwin_client_socket.h"

#include <cstring>

#include "byte_order.h"
#include "constant_time.h"
#include "cygwin_listen_socket.h"
#include "memory.h"

namespace {
constexpr int kCredentialsLength = 12;

// A receive or send the non-blocking socket cannot do now (WSAEWOULDBLOCK):
// no failure, the step waits for the next notification. A read
// notification in particular may come when there is nothing to read.
bool WouldBlock(int result) { return result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK; }
}  // namespace

CCygwinClientSocket::CCygwinClientSocket(CCygwinListenSocket* listener, CCygwinRequestHandler* window)
    : m_window(window), m_listener(listener) {
    std::memset(m_in, 0, sizeof m_in);
    std::memset(m_out, 0, sizeof m_out);
    if (m_window) m_window->AddCygwinClient(this);
}

CCygwinClientSocket::~CCygwinClientSocket() {
    if (m_window) m_window->RemoveCygwinClient(this);
    CAsyncSocket::Close();
    WipeMemory(m_in, sizeof m_in);
    WipeMemory(m_out, sizeof m_out);
}

void CCygwinClientSocket::Abandon() {
    m_window = nullptr;  // the window forgets us itself
    Disconnect();
    if (m_handlers == 0) delete this;
}

void CCygwinClientSocket::Disconnect() {
    if (m_ended) return;
    m_ended = true;
    CAsyncSocket::Close();
}

void CCygwinClientSocket::Leave() {
    if (--m_handlers == 0 && m_ended) delete this;
}

void CCygwinClientSocket::OnReceive(int errorCode) {
    if (errorCode != 0 || m_ended) return;
    Enter();
    switch (m_state) {
        case ExpectSecret: ReceiveSecret(); break;
        case ExpectCredentials: ReceiveCredentials(); break;
        case Established:
            m_readWanted = true;
            // A handler already running (waiting in the notification step)
            // sees the flag when it goes on.
            if (m_handlers == 1) ServeRequests();
            break;
    }
    Leave();
}

void CCygwinClientSocket::OnSend(int) {
    if (m_ended) return;
    Enter();
    if (FlushReply() && m_outLength == 0 && m_handlers == 1) ServeRequests();
    Leave();
}

void CCygwinClientSocket::OnClose(int) {
    if (m_handlers > 0) {
        Disconnect();  // the running handler deletes the object
        return;
    }
    delete this;
}

void CCygwinClientSocket::ReceiveSecret() {
    unsigned char secret[kCygwinSecretLength] = {};
    int got = Receive(secret, sizeof secret);
    if (WouldBlock(got)) return;
    bool match = got == kCygwinSecretLength && ConstantTimeEqual(secret, m_listener->m_secret, sizeof secret);
    WipeMemory(secret, sizeof secret);
    if (!match || Send(m_listener->m_secret, kCygwinSecretLength) != kCygwinSecretLength) {
        Disconnect();
        return;
    }
    m_state = ExpectCredentials;
}

void CCygwinClientSocket::ReceiveCredentials() {
    m_peerPid = 0;
    m_peerUid = m_peerGid = 0xFFFFFFFF;
    unsigned char credentials[kCredentialsLength] = {};
    int got = Receive(credentials, sizeof credentials);
    if (WouldBlock(got)) return;
    if (got != kCredentialsLength) {
        Disconnect();
        return;
    }
    m_peerPid = LoadLittleEndian32(credentials);
    m_peerUid = LoadLittleEndian32(credentials + 4);
    m_peerGid = LoadLittleEndian32(credentials + 8);
    unsigned char answer[kCredentialsLength];
    StoreLittleEndian32(answer, GetCurrentProcessId());
    StoreLittleEndian32(answer + 4, m_peerUid);
    StoreLittleEndian32(answer + 8, m_peerGid);
    if (Send(answer, sizeof answer) != kCredentialsLength) {
        Disconnect();
        return;
    }
    m_state = Established;
}

void CCygwinClientSocket::ServeRequests() {
    if (m_window && !m_ended) m_window->AnswerCygwinRequest(*this);
}

int CCygwinClientSocket::HeadRequestLength() const {
    if (m_inLength < 4) return 0;
    uint32_t declared = LoadBigEndian32(m_in);
    if (declared > static_cast<uint32_t>(kAgentMaxMessageLength - 4)) return -1;
    int total = 4 + static_cast<int>(declared);
    return m_inLength >= total ? total : 0;
}

bool CCygwinClientSocket::HasWork() {
    if (m_ended || m_state != Established || m_outSent < m_outLength) return false;
    int length = HeadRequestLength();
    if (length < 0) {
        Disconnect();
        return false;
    }
    if (length > 0) return true;
    if (!m_readWanted) return false;
    // Only bytes that are there are worth a notification: a read
    // notification may come with nothing to read, and an end of stream
    // ends the connection without asking anybody.
    char next;
    int peeked = Receive(&next, 1, MSG_PEEK);
    if (peeked == 1) return true;
    m_readWanted = false;
    if (!WouldBlock(peeked)) Disconnect();
    return false;
}

void CCygwinClientSocket::ServeNotified() {
    if (m_ended) return;
    int length = HeadRequestLength();
    if (length == 0) {
        // No complete request buffered, so there is room: a complete one
        // fits the buffer whole.
        m_readWanted = false;
        int got = Receive(m_in + m_inLength, static_cast<int>(sizeof m_in) - m_inLength);
        if (WouldBlock(got)) return;
        if (got <= 0) {
            Disconnect();
            return;
        }
        m_inLength += got;
        length = HeadRequestLength();
    }
    if (length < 0) {
        Disconnect();
        return;
    }
    if (length == 0) return;  // the rest of this request comes later

    // The reply is written over the request, so it takes its own buffer;
    // bytes of the next request stay behind in m_in.
    std::memcpy(m_out, m_in, static_cast<size_t>(length));
    std::memmove(m_in, m_in + length, static_cast<size_t>(m_inLength - length));
    WipeMemory(m_in + (m_inLength - length), static_cast<size_t>(length));
    m_inLength -= length;
    m_headNotified = false;
    int replyLength = GetAgentCore()->AnswerRequest(m_out, static_cast<int>(sizeof m_out));
    if (replyLength <= 0 || replyLength > static_cast<int>(sizeof m_out)) {
        Disconnect();
        return;
    }
    // Whatever of the request the reply did not cover goes now.
    if (replyLength < length) WipeMemory(m_out + replyLength, static_cast<size_t>(length - replyLength));
    m_outLength = replyLength;
    m_outSent = 0;
    FlushReply();
}

bool CCygwinClientSocket::FlushReply() {
    while (m_outSent < m_outLength) {
        int sent = Send(m_out + m_outSent, m_outLength - m_outSent);
        if (WouldBlock(sent)) return true;  // OnSend goes on
        if (sent <= 0) {
            Disconnect();
            return false;
        }
        m_outSent += sent;
    }
    WipeMemory(m_out, static_cast<size_t>(m_outLength));
    m_outLength = m_outSent = 0;
    return true;
}
