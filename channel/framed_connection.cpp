#include "channel/framed_connection.h"

#include <cstring>

#include "framework/byte_order.h"
#include "framework/memory.h"

namespace {
constexpr int kLengthFieldBytes = 4;
constexpr uint32_t kLongestDeclared = static_cast<uint32_t>(kAgentMaxMessageLength - kLengthFieldBytes);
}  // namespace

CFramedConnection::CFramedConnection(RequestAnswerFunction answer, void* context)
    : m_answer(answer), m_context(context) {
    std::memset(m_in, 0, sizeof m_in);
    std::memset(m_out, 0, sizeof m_out);
}

CFramedConnection::~CFramedConnection() {
    WipeMemory(m_in, sizeof m_in);
    WipeMemory(m_out, sizeof m_out);
}

unsigned char* CFramedConnection::InputSpace(int& room) {
    room = 0;
    if (m_ended || HeadLength() != 0) return nullptr;
    // No whole request is buffered, so the buffer has room: a whole request
    // fits it.
    room = static_cast<int>(sizeof m_in) - m_inLength;
    return room > 0 ? m_in + m_inLength : nullptr;
}

void CFramedConnection::Received(int count) {
    if (m_ended || count <= 0 || count > static_cast<int>(sizeof m_in) - m_inLength) return;
    m_inLength += count;
    HeadLength();  // a declared length too long ends the connection now
}

int CFramedConnection::Feed(const unsigned char* bytes, int count) {
    int room = 0;
    unsigned char* space = InputSpace(room);
    if (!space || count <= 0) return 0;
    int taken = count < room ? count : room;
    std::memcpy(space, bytes, static_cast<size_t>(taken));
    Received(taken);
    return taken;
}

int CFramedConnection::HeadLength() {
    if (m_ended || m_inLength < kLengthFieldBytes) return 0;
    uint32_t declared = LoadBigEndian32(m_in);
    if (declared > kLongestDeclared) {
        m_tooLong = true;
        End();
        return -1;
    }
    int total = kLengthFieldBytes + static_cast<int>(declared);
    return m_inLength >= total ? total : 0;
}

bool CFramedConnection::HasWholeRequest() const {
    if (m_ended || m_inFlight || HasOutput() || m_inLength < kLengthFieldBytes) return false;
    uint32_t declared = LoadBigEndian32(m_in);
    return declared <= kLongestDeclared && m_inLength >= kLengthFieldBytes + static_cast<int>(declared);
}

const unsigned char* CFramedConnection::WholeRequest(int& length) const {
    length = 0;
    if (!HasWholeRequest()) return nullptr;
    length = kLengthFieldBytes + static_cast<int>(LoadBigEndian32(m_in));
    return m_in;
}

int CFramedConnection::TakeRequest(unsigned char* buffer, int capacity) {
    if (m_ended || m_inFlight || HasOutput()) return 0;
    int length = HeadLength();
    if (length <= 0 || length > capacity) return 0;
    std::memcpy(buffer, m_in, static_cast<size_t>(length));
    // Bytes of the next request stay at the front.
    std::memmove(m_in, m_in + length, static_cast<size_t>(m_inLength - length));
    WipeMemory(m_in + (m_inLength - length), static_cast<size_t>(length));
    m_inLength -= length;
    m_inFlight = true;
    return length;
}

void CFramedConnection::QueueReply(const unsigned char* reply, int length) {
    std::memcpy(m_out, reply, static_cast<size_t>(length));
    m_outLength = length;
    m_outSent = 0;
}

void CFramedConnection::PutReply(const unsigned char* reply, int length) {
    if (m_ended || !m_inFlight) return;
    m_inFlight = false;
    if (length <= 0 || length > kAgentMaxMessageLength) {
        End();
        return;
    }
    QueueReply(reply, length);
}

void CFramedConnection::Serve(Owner& owner) {
    // A head declaring too much, behind a request answered before, ends the
    // connection once it is looked at.
    if (!m_inFlight && !HasOutput()) HeadLength();
    while (HasWholeRequest()) {
        RequestVerdict verdict = owner.LetThrough(*this);
        // The owner may have ended the connection meanwhile.
        if (m_ended || verdict == RequestVerdict::kLater) return;
        if (verdict == RequestVerdict::kClose) {
            End();
            return;
        }
        int length = HeadLength();
        if (length <= 0) return;
        if (verdict == RequestVerdict::kRefuse) {
            TakeRequest(m_out, static_cast<int>(sizeof m_out));
            m_inFlight = false;
            WipeMemory(m_out, static_cast<size_t>(length));
            QueueReply(kAgentFailureReply, static_cast<int>(sizeof kAgentFailureReply));
            continue;
        }
        // The reply is written over the request, so the request is answered
        // in the output buffer; it leaves the input only once answered.
        std::memcpy(m_out, m_in, static_cast<size_t>(length));
        int replyLength =
            m_connectionAnswer ? m_connectionAnswer(m_context, m_out, static_cast<int>(sizeof m_out), m_agentConnection)
            : m_answer         ? m_answer(m_context, m_out, static_cast<int>(sizeof m_out))
                               : -1;
        if (replyLength == kRequestAnswerLater) {
            WipeMemory(m_out, static_cast<size_t>(length));
            return;
        }
        if (replyLength <= 0 || replyLength > static_cast<int>(sizeof m_out)) {
            End();
            return;
        }
        std::memmove(m_in, m_in + length, static_cast<size_t>(m_inLength - length));
        WipeMemory(m_in + (m_inLength - length), static_cast<size_t>(length));
        m_inLength -= length;
        // Whatever of the request the reply did not cover goes now.
        if (replyLength < length) WipeMemory(m_out + replyLength, static_cast<size_t>(length - replyLength));
        m_outLength = replyLength;
        m_outSent = 0;
        // The reply goes out before the next request is looked at: the loop
        // ends here, as HasWholeRequest is false while output waits.
    }
}

const unsigned char* CFramedConnection::Output(int& length) const {
    length = m_ended ? 0 : m_outLength - m_outSent;
    return length > 0 ? m_out + m_outSent : nullptr;
}

void CFramedConnection::Sent(int count) {
    if (m_ended || count <= 0 || count > m_outLength - m_outSent) return;
    m_outSent += count;
    if (m_outSent == m_outLength) {
        WipeMemory(m_out, static_cast<size_t>(m_outLength));
        m_outLength = m_outSent = 0;
        HeadLength();
    }
}

void CFramedConnection::End() {
    if (m_ended) return;
    m_ended = true;
    WipeMemory(m_in, sizeof m_in);
    WipeMemory(m_out, sizeof m_out);
    m_inLength = m_outLength = m_outSent = 0;
    m_inFlight = false;
}

bool CFramedConnection::IsEnded() const {
    if (m_ended) return true;
    // The client is gone: done once nothing whole is left and all is sent.
    return m_peerEnded && !m_inFlight && !HasOutput() && !HasWholeRequest();
}
