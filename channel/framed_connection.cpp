#include "channel/framed_connection.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {
constexpr int kLengthFieldBytes = 4;

// A block of bytes that is wiped before it goes.
void WipeAndFree(unsigned char* block, int bytes) {
    if (!block) return;
    WipeMemory(block, static_cast<size_t>(bytes));
    FreeMemory(block);
}
}  // namespace

CFramedConnection::CFramedConnection(RequestAnswerFunction answer, void* context, int maxMessage)
    : m_answer(answer),
      m_context(context),
      m_maxMessage(maxMessage < kFramedInputChunk ? kFramedInputChunk : maxMessage) {}

CFramedConnection::~CFramedConnection() {
    WipeAndFree(m_in, m_inCapacity);
    ReleaseOutput();
}

void CFramedConnection::ReserveInput(int capacity) {
    if (capacity <= m_inCapacity) return;
    unsigned char* block = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(capacity), 1));
    if (m_inLength > 0) std::memcpy(block, m_in, static_cast<size_t>(m_inLength));
    WipeAndFree(m_in, m_inCapacity);
    m_in = block;
    m_inCapacity = capacity;
}

void CFramedConnection::DropHead(int length) {
    // Bytes of the next request stay at the front.
    std::memmove(m_in, m_in + length, static_cast<size_t>(m_inLength - length));
    WipeMemory(m_in + (m_inLength - length), static_cast<size_t>(length));
    m_inLength -= length;
    if (m_inCapacity > kFramedInputChunk && m_inLength <= kFramedInputChunk) {
        // The long request is done: back to the usual size.
        unsigned char* block = static_cast<unsigned char*>(AllocArray(kFramedInputChunk, 1));
        if (m_inLength > 0) std::memcpy(block, m_in, static_cast<size_t>(m_inLength));
        WipeAndFree(m_in, m_inCapacity);
        m_in = block;
        m_inCapacity = kFramedInputChunk;
    }
}

void CFramedConnection::ReleaseOutput() {
    WipeAndFree(m_out, m_outLength);
    m_out = nullptr;
    m_outLength = m_outSent = 0;
}

unsigned char* CFramedConnection::InputSpace(int& room) {
    room = 0;
    if (m_ended || HeadLength() != 0) return nullptr;
    // No whole request is buffered. Room for the whole head request when its
    // length is known (within the bound, or HeadLength would have ended the
    // connection), else for a chunk.
    int want = kFramedInputChunk;
    if (m_inLength >= kLengthFieldBytes) {
        const int head = kLengthFieldBytes + static_cast<int>(LoadBigEndian32(m_in));
        if (head > want) want = head;
    }
    ReserveInput(want);
    room = m_inCapacity - m_inLength;
    return room > 0 ? m_in + m_inLength : nullptr;
}

void CFramedConnection::Received(int count) {
    if (m_ended || count <= 0 || count > m_inCapacity - m_inLength) return;
    m_inLength += count;
    HeadLength();  // a declared length too long ends the connection now
}

int CFramedConnection::Feed(const unsigned char* bytes, int count) {
    int taken = 0;
    // The room grows once the head's length field is in: take in turns.
    while (taken < count) {
        int room = 0;
        unsigned char* space = InputSpace(room);
        if (!space) break;
        const int piece = count - taken < room ? count - taken : room;
        std::memcpy(space, bytes + taken, static_cast<size_t>(piece));
        Received(piece);
        taken += piece;
    }
    return taken;
}

int CFramedConnection::HeadLength() {
    if (m_ended || m_inLength < kLengthFieldBytes) return 0;
    uint32_t declared = LoadBigEndian32(m_in);
    if (declared > static_cast<uint32_t>(m_maxMessage - kLengthFieldBytes)) {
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
    return declared <= static_cast<uint32_t>(m_maxMessage - kLengthFieldBytes) &&
           m_inLength >= kLengthFieldBytes + static_cast<int>(declared);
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
    DropHead(length);
    m_inFlight = true;
    return length;
}

void CFramedConnection::QueueReply(const unsigned char* reply, int length) {
    ReleaseOutput();
    m_out = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(length), 1));
    std::memcpy(m_out, reply, static_cast<size_t>(length));
    m_outLength = length;
    m_outSent = 0;
}

void CFramedConnection::PutReply(const unsigned char* reply, int length) {
    if (m_ended || !m_inFlight) return;
    m_inFlight = false;
    if (length <= 0 || length > m_maxMessage) {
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
            DropHead(length);
            QueueReply(kAgentFailureReply, static_cast<int>(sizeof kAgentFailureReply));
            continue;
        }
        // The reply is written over the request in a block of the bound's
        // size; the request leaves the input only once answered.
        unsigned char* work = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(m_maxMessage), 1));
        std::memcpy(work, m_in, static_cast<size_t>(length));
        int replyLength = m_connectionAnswer ? m_connectionAnswer(m_context, work, m_maxMessage, m_agentConnection)
                          : m_answer         ? m_answer(m_context, work, m_maxMessage)
                                             : -1;
        if (replyLength == kRequestAnswerLater) {
            WipeAndFree(work, length);
            return;
        }
        if (replyLength <= 0 || replyLength > m_maxMessage) {
            WipeAndFree(work, length);
            End();
            return;
        }
        DropHead(length);
        QueueReply(work, replyLength);
        WipeAndFree(work, replyLength > length ? replyLength : length);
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
        ReleaseOutput();
        HeadLength();
    }
}

void CFramedConnection::End() {
    if (m_ended) return;
    m_ended = true;
    WipeAndFree(m_in, m_inCapacity);
    m_in = nullptr;
    m_inCapacity = m_inLength = 0;
    ReleaseOutput();
    m_inFlight = false;
}

bool CFramedConnection::IsEnded() const {
    if (m_ended) return true;
    // The client is gone: done once nothing whole is left and all is sent.
    return m_peerEnded && !m_inFlight && !HasOutput() && !HasWholeRequest();
}
