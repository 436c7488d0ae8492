#include "cygwin/cygwin_client_socket.h"

#include <cstring>

#include "framework/byte_order.h"
#include "crypto/constant_time.h"
#include "cygwin/cygwin_channel.h"
#include "cygwin/cygwin_listen_socket.h"
#include "framework/memory.h"

namespace {
constexpr int kCredentialsLength = 12;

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
}

CCygwinClientSocket::~CCygwinClientSocket() {
    if (m_channel) m_channel->RemoveClient(this);
    CAsyncSocket::Close();
}

void CCygwinClientSocket::Abandon() {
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

bool CCygwinClientSocket::AskGate() {
    if (!m_channel || !m_channel->Gate()) {
        Disconnect();
        return false;
    }
    int answer = m_channel->Gate()->LetRequestThrough("cygwin", m_peerPid);
    // A channel closed meanwhile has abandoned the connection, so an ended
    // connection means: nothing more of the channel or the gate.
    if (m_ended) return false;
    if (!answer) {
        Disconnect();  // the request stays unread
        return false;
    }
    return true;
}

RequestVerdict CCygwinClientSocket::LetThrough(CFramedConnection&) {
    if (m_headNotified) {
        m_headNotified = false;
        return RequestVerdict::kAnswer;
    }
    // AskGate has ended the connection on a refusal.
    return AskGate() ? RequestVerdict::kAnswer : RequestVerdict::kClose;
}

void CCygwinClientSocket::ServeRequests() {
    while (!m_ended && m_channel) {
        if (m_framed.HasOutput()) {
            if (!FlushReply() || m_framed.HasOutput()) return;  // OnSend goes on
            continue;
        }
        if (m_framed.HasWholeRequest()) {
            m_framed.Serve(*this);
            if (m_ended) return;
            if (m_framed.IsEnded()) {
                Disconnect();
                return;
            }
            continue;
        }
        if (!m_readWanted) return;
        // Only bytes that are there are worth asking about: a read
        // notification may come with nothing to read, and an end of stream
        // ends the connection without asking anybody.
        char next;
        int peeked = Receive(&next, 1, MSG_PEEK);
        if (peeked != 1) {
            m_readWanted = false;
            if (!WouldBlock(peeked)) Disconnect();
            return;
        }
        if (!m_headNotified) {
            if (!AskGate()) return;
            m_headNotified = true;
        }
        int room = 0;
        unsigned char* space = m_framed.InputSpace(room);
        if (!space) {
            Disconnect();
            return;
        }
        m_readWanted = false;
        int got = Receive(space, room);
        if (WouldBlock(got)) return;
        if (got <= 0) {
            Disconnect();
            return;
        }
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
