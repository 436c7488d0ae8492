// CFramedConnection: one client of a stream channel (the Cygwin/MSYS
// emulation's TCP connections, the Windows OpenSSH pipe, keyferry-agent's
// Unix socket), seen as bytes in and bytes out. It collects what arrives
// until one request is whole (a big-endian uint32 length, then that many
// bytes), lets its owner decide whether the request may be answered, answers
// it with the answer function it was handed, and keeps the reply until the
// stream has taken all of it. Requests are answered one at a time in the
// order they came, each reply wholly sent before the next request is looked
// at; several requests in one read are answered one after the other.
//
// It does no I/O itself and knows no window, thread or agent object: the
// stream's owner reads into InputSpace, writes what Output shows, and calls
// Serve when something happened. It is not thread-safe; one thread at a time
// uses a connection.
//
// Each connection has a message bound, the longest request or reply with its
// length field (kAgentMaxStreamMessageLength, 256 KiB, unless told
// otherwise). A declared length above the bound minus 4, or an answer
// function that reports a reply <= 0 or above the bound, ends the connection
// (as OpenSSH's agent does with a message above its bound): a stream has no
// way to skip the rest of a request it will not read.
//
// The buffers are sized to need: the input grows to hold the request at the
// head (from kFramedInputChunk up to the bound) and shrinks back once a long
// request is taken; a request is answered in a block of the bound's size
// that lives only while the answer function runs; the reply is kept in a
// block of its own length until it is sent. Every block is wiped as its bytes
// are done with and before it is released, and when the object goes.
#ifndef KEYFERRY_CHANNEL_FRAMED_CONNECTION_H
#define KEYFERRY_CHANNEL_FRAMED_CONNECTION_H

#include "agent/agent_core.h"  // kAgentMaxStreamMessageLength

// Answers the request at the start of buffer (framing intact, at most
// capacity bytes) by writing the reply over it; returns the reply's length,
// length field included. capacity is the connection's bound; the function
// writes nothing beyond the longer of the request and the reply. kRequestAnswerLater means "not yet": the request
// stays at the head, unanswered, and the owner calls Serve again when it
// wants it asked again. Any other result <= 0, or one > capacity, ends the
// connection.
typedef int (*RequestAnswerFunction)(void* context, unsigned char* buffer, int capacity);
constexpr int kRequestAnswerLater = -2;  // not the agent core's -1 for a buffer it cannot use

// The same with the connection's own agent state (its session bindings),
// which lives as long as the connection: CAgentCore::AnswerRequest's
// connection.
typedef int (*ConnectionAnswerFunction)(void* context, unsigned char* buffer, int capacity,
                                        CAgentConnection& connection);

// The owner's decision about the request at the head of a connection.
enum class RequestVerdict {
    kAnswer,   // answer it now with the answer function
    kRefuse,   // answer it with the five-byte failure reply
    kClose,    // end the connection; the request is not answered
    kLater,    // not decided yet: the owner calls Serve again once it is
};

// The five-byte failure reply: length 1, SSH_AGENT_FAILURE.
inline constexpr unsigned char kAgentFailureReply[5] = {0, 0, 0, 1, 5};

// The input's size while no longer request is on its way: most requests
// (lists, signatures, the adds of common keys) fit it.
constexpr int kFramedInputChunk = 8192;

class CFramedConnection {
public:
    // What a connection asks of the one who serves it.
    class Owner {
    public:
        // Called once for each whole request at the head, before it is
        // answered (again only after kLater). May run for a long time (the
        // notification step waits for the user).
        virtual RequestVerdict LetThrough(CFramedConnection& connection) = 0;

    protected:
        ~Owner() = default;
    };

    // answer (with context) answers the requests let through; maxMessage
    // (at least kFramedInputChunk) is the connection's message bound.
    CFramedConnection(RequestAnswerFunction answer, void* context,
                      int maxMessage = kAgentMaxStreamMessageLength);
    ~CFramedConnection();  // wipes and releases the buffers
    // The message bound, length field included.
    int MaxMessage() const { return m_maxMessage; }
    // Answers with answer (and context) instead, handing it AgentConnection().
    void SetConnectionAnswer(ConnectionAnswerFunction answer, void* context) {
        m_connectionAnswer = answer;
        m_context = context;
    }
    // What the agent keeps about this client between its requests. An owner
    // that answers elsewhere (TakeRequest) hands it to the answering thread
    // with the request; it stays until the object goes.
    CAgentConnection& AgentConnection() { return m_agentConnection; }
    CFramedConnection(const CFramedConnection&) = delete;
    CFramedConnection& operator=(const CFramedConnection&) = delete;

    // Where the next received bytes go, and how many fit (room). Room is 0
    // (and the result null) while a whole request waits at the head or the
    // connection has ended: a whole request is answered before more is read.
    // Otherwise room reaches at least to the end of the head request (its
    // declared length known) or gives kFramedInputChunk bytes in all.
    unsigned char* InputSpace(int& room);
    // count bytes were written into InputSpace (0 <= count <= room).
    void Received(int count);
    // Copies up to count bytes in, as much as InputSpace has room for;
    // returns how many were taken.
    int Feed(const unsigned char* bytes, int count);
    // The stream ended from the client's side: once the buffered requests
    // are answered and their replies sent, the connection is done.
    void ReceivedEnd() { m_peerEnded = true; }

    // A whole request waits at the head (and no reply is still going out).
    bool HasWholeRequest() const;
    // Bytes received and not yet taken as a request.
    int BufferedInput() const { return m_inLength; }
    // The whole request at the head (framing included) and its length, for
    // a look before it is answered; null (length 0) when HasWholeRequest()
    // is false. Valid until the connection is next changed.
    const unsigned char* WholeRequest(int& length) const;

    // While no reply is going out and a whole request is at the head: asks
    // owner.LetThrough and acts on its verdict. Stops when more input is
    // needed, a reply is waiting to be sent, the owner said kLater, or the
    // connection ended. The owner may end the connection (End) or the object
    // may be told to end from within LetThrough; Serve then returns at once
    // without touching anything but this object.
    void Serve(Owner& owner);

    // For owners that answer elsewhere (another thread): takes the head
    // request out into buffer (capacity at least its length) and returns its
    // length; 0 when there is no whole request (or a reply is going out, or
    // the connection ended). Until PutReply, nothing more is taken.
    int TakeRequest(unsigned char* buffer, int capacity);
    // The reply to the request taken: copied for sending. A length <= 0 or
    // above the message bound ends the connection instead.
    void PutReply(const unsigned char* reply, int length);
    // A request was taken and its reply not yet put.
    bool RequestInFlight() const { return m_inFlight; }

    // What remains of the reply to send (length 0: nothing).
    const unsigned char* Output(int& length) const;
    // count bytes of Output went out.
    void Sent(int count);
    bool HasOutput() const { return m_outSent < m_outLength; }

    // Ends the connection: nothing more is taken, answered or sent; the
    // buffers are wiped.
    void End();
    // Ended, by End, a too-long declared length, a bad reply, or the client's
    // end of stream with everything answered and sent.
    bool IsEnded() const;
    // The declared length at the head is too long (the connection has ended).
    bool EndedByLength() const { return m_tooLong; }

private:
    // Length of the whole request at the head, 0 when not whole yet; a
    // declared length that is too long ends the connection (-1).
    int HeadLength();
    // Copies a reply of length bytes (0 < length <= the bound) for sending.
    void QueueReply(const unsigned char* reply, int length);
    // The input block holds at least capacity bytes (a new block when it
    // grows; the old one wiped and released).
    void ReserveInput(int capacity);
    // Removes the head request (length bytes) from the input, wiping its
    // bytes; a block grown for a long request shrinks back.
    void DropHead(int length);
    void ReleaseOutput();

    RequestAnswerFunction m_answer;
    ConnectionAnswerFunction m_connectionAnswer = nullptr;
    void* m_context;
    int m_maxMessage;
    CAgentConnection m_agentConnection;
    unsigned char* m_in = nullptr;  // m_inCapacity bytes
    int m_inCapacity = 0;
    int m_inLength = 0;
    unsigned char* m_out = nullptr;  // the reply going out, m_outLength bytes
    int m_outLength = 0;
    int m_outSent = 0;
    bool m_inFlight = false;
    bool m_peerEnded = false;
    bool m_ended = false;
    bool m_tooLong = false;
};

#endif
