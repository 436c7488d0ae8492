#include "cygwin/cygwin_client_socket.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "crypto/constant_time.h"
#include "cygwin/cygwin_channel.h"
#include "cygwin/cygwin_listen_socket.h"
#include "framework/base/memory.h"

namespace {

// A receive or send the non-blocking socket cannot do now (WSAEWOULDBLOCK):
// no failure, the step waits for the next notification. A read
// notification in particular may come when there is nothing to read.
bool WouldBlock(int result) { return result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK; }

// The gate's answer function and its context (none without a gate).
RequestAnswerFunction AnswerOf(CCygwinChannel* channel) {
    void* context = nullptr;
    return channel && channel->Gate() ? channel->Gate()->AnswerFunction(&context) : nullptr;
}
void* AnswerContextOf(CCygwinChannel* channel) {
    void* context = nullptr;
    if (channel && channel->Gate()) channel->Gate()->AnswerFunction(&context);
    return context;
}
}  // namespace

CCygwinClientSocket::CCygwinClientSocket(CCygwinListenSocket* listener, CCygwinChannel* channel)
    : m_channel(channel), m_listener(listener), m_framed(AnswerOf(channel), AnswerContextOf(channel)) {
    if (m_channel) m_channel->AddClient(this);
    // The session bindings of this client live in its framed connection.
    void* context = nullptr;
    ConnectionAnswerFunction answer =
        channel && channel->Gate() ? channel->Gate()->ConnectionAnswer(&context) : nullptr;
    if (answer) m_framed.SetConnectionAnswer(answer, context);
}

CCygwinClientSocket::~CCygwinClientSocket() {
    if (m_confirming && m_channel && m_channel->Gate()) m_channel->Gate()->ForgetWaiter(this);
    if (m_channel) m_channel->RemoveClient(this);
    CAsyncSocket::Close();
    WipeMemory(m_handshake, sizeof m_handshake);
}

void CCygwinClientSocket::Abandon() {
    if (m_confirming && m_channel && m_channel->Gate()) m_channel->Gate()->ForgetWaiter(this);
    m_confirming = false;
    m_channel = nullptr;  // the channel forgets us itself
    Disconnect();
    if (m_handlers == 0) delete this;
}

void CCygwinClientSocket::Disconnect() {
    if (m_ended) return;
    m_ended = true;
    m_framed.End();
    CAsyncSocket::Close();
}

void CCygwinClientSocket::Leave() {
    if (--m_handlers == 0 && m_ended) delete this;
}

bool CCygwinClientSocket::StartSetUpLimit() { return SetTimer(kCygwinSetUpMilliseconds); }

void CCygwinClientSocket::OnReceive(int errorCode) {
    if (errorCode != 0 || m_ended) return;
    Enter();
    if (m_state != Established) {
        ReceiveHandshake();
    } else {
        m_readWanted = true;
        // A handler already running (waiting in the notification step)
        // sees the flag when it goes on.
        if (m_handlers == 1) ServeRequests();
    }
    Leave();
}

void CCygwinClientSocket::OnSend(int) {
    if (m_ended) return;
    Enter();
    if (FlushReply() && !m_framed.HasOutput() && m_handlers == 1) ServeRequests();
    Leave();
}

void CCygwinClientSocket::OnClose(int) {
    if (m_handlers > 0) {
        Disconnect();  // the running handler deletes the object
        return;
    }
    delete this;
}

void CCygwinClientSocket::OnTimer() {
    if (m_ended || m_state == Established) return;
    // The handshake took too long: a client that stalls in it would hold
    // the connection for ever.
    Enter();
    Disconnect();
    Leave();
}

void CCygwinClientSocket::ReceiveHandshake() {
    // Each step's bytes may come in pieces (TCP keeps no write boundaries):
    // they are collected until the step is whole.
    while (!m_ended && m_state != Established) {
        const int need = m_state == ExpectSecret ? kCygwinSecretLength : kCredentialsLength;
        int got = Receive(m_handshake + m_handshakeLength, need - m_handshakeLength);
        if (WouldBlock(got)) return;
        if (got <= 0) {
            Disconnect();
            return;
        }
        m_handshakeLength += got;
        if (m_handshakeLength < need) continue;
        m_handshakeLength = 0;
        if (m_state == ExpectSecret) {
            FinishSecret();
        } else {
            FinishCredentials();
        }
    }
    WipeMemory(m_handshake, sizeof m_handshake);
    if (m_ended) return;
    // The first request may have come right behind the credentials.
    KillTimer();
    m_readWanted = true;
    ServeRequests();
}

void CCygwinClientSocket::FinishSecret() {
    bool match = ConstantTimeEqual(m_handshake, m_listener->m_secret, kCygwinSecretLength);
    WipeMemory(m_handshake, sizeof m_handshake);
    if (!match || Send(m_listener->m_secret, kCygwinSecretLength) != kCygwinSecretLength) {
        Disconnect();
        return;
    }
    m_state = ExpectCredentials;
}

void CCygwinClientSocket::FinishCredentials() {
    m_peerPid = LoadLittleEndian32(m_handshake);
    m_peerUid = LoadLittleEndian32(m_handshake + 4);
    m_peerGid = LoadLittleEndian32(m_handshake + 8);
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

RequestVerdict CCygwinClientSocket::AskGate() {
    if (!m_channel || !m_channel->Gate()) {
        Disconnect();
        return RequestVerdict::kClose;
    }
    if (m_confirmed >= 0) {  // decided by the user while it waited
        const bool allowed = m_confirmed == 1;
        m_confirmed = -1;
        return allowed ? RequestVerdict::kAnswer : RequestVerdict::kRefuse;
    }
    // The request goes along so that the step can name its key (it reads
    // it before anything else).
    int length = 0;
    const unsigned char* request = m_framed.WholeRequest(length);
    int answer = m_channel->Gate()->LetRequestThrough("cygwin", m_peerPid, request, length);
    // A channel closed meanwhile has abandoned the connection, so an ended
    // connection means: nothing more of the channel or the gate.
    if (m_ended) return RequestVerdict::kClose;
    if (!answer) {
        Disconnect();  // the request goes unanswered
        return RequestVerdict::kClose;
    }
    request = m_framed.WholeRequest(length);
    int confirmed = m_channel->Gate()->ConfirmRequest("cygwin", m_peerPid, request, length, this);
    if (m_ended) return RequestVerdict::kClose;
    if (confirmed == kConfirmLater) {
        m_confirming = true;
        return RequestVerdict::kLater;
    }
    return confirmed == 1 ? RequestVerdict::kAnswer : RequestVerdict::kRefuse;
}

RequestVerdict CCygwinClientSocket::LetThrough(CFramedConnection&) { return AskGate(); }

void CCygwinClientSocket::ConfirmDecided(bool allowed) {
    if (!m_confirming || m_ended) return;
    m_confirming = false;
    m_confirmed = allowed ? 1 : 0;
    Enter();
    if (m_handlers == 1) ServeRequests();
    Leave();
}

void CCygwinClientSocket::ServeRequests() {
    while (!m_ended && m_channel && !m_confirming) {
        if (m_framed.HasOutput()) {
            if (!FlushReply() || m_framed.HasOutput()) return;  // OnSend goes on
            continue;
        }
        if (m_framed.HasWholeRequest()) {
            m_framed.Serve(*this);
            if (m_ended || m_confirming) return;  // ConfirmDecided goes on
            if (m_framed.IsEnded()) {
                Disconnect();
                return;
            }
            continue;
        }
        if (!m_readWanted) return;
        // Read, never peek: under Wine a peek (MSG_PEEK) holds the thread's
        // posted messages back for seconds, and with them every other
        // client of every channel. A read notification may come with
        // nothing to read; the end of the stream ends the connection without
        // asking anybody; the gate is asked once a request is whole.
        int room = 0;
        unsigned char* space = m_framed.InputSpace(room);
        if (!space) {
            Disconnect();
            return;
        }
        int got = Receive(space, room);
        if (WouldBlock(got)) {
            m_readWanted = false;
            return;
        }
        if (got <= 0) {
            Disconnect();
            return;
        }
        // One read per notification: what remains comes with the next, which
        // waits behind the messages queued meanwhile (a client with a long
        // queue of requests does not hold the other clients off).
        m_readWanted = false;
        m_framed.Received(got);
        if (m_framed.IsEnded()) {  // a declared length too long
            Disconnect();
            return;
        }
    }
}

bool CCygwinClientSocket::FlushReply() {
    for (;;) {
        int length = 0;
        const unsigned char* output = m_framed.Output(length);
        if (length == 0) return true;
        int sent = Send(output, length);
        if (WouldBlock(sent)) return true;  // OnSend goes on
        if (sent <= 0) {
            Disconnect();
            return false;
        }
        m_framed.Sent(sent);
    }
}
