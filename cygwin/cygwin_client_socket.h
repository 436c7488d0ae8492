// CCygwinClientSocket: one accepted connection of the Cygwin/MSYS socket
// emulation. The client first proves it read the socket file (16-byte
// secret, echoed back), then the two sides swap credentials (12 bytes each:
// pid, uid, gid, little-endian), then agent requests flow, each framed as a
// big-endian uint32 length and that many bytes, answered in order.
//
// The object owns itself: it is made by the listener's OnAccept and deletes
// itself when the connection ends (a failed step, a refusal, the peer
// closing, or the agent window going away). Everything runs on the agent
// thread. The secret and the credentials must each come in one piece: a
// read that gets fewer bytes ends the connection; a read notification with
// nothing to read (which the socket layer may give) is waited out. A
// handler may run a nested message loop (the notification step
// waits for the user); an end of the connection decided meanwhile is carried
// out once the outermost handler returns, so the object is never deleted
// under a handler that still runs.
#ifndef KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H
#define KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H

#include <cstdint>

#include "agent_core.h"
#include "async_socket.h"
#include "cygwin_request_handler.h"

class CCygwinListenSocket;

enum CygwinClientState { ExpectSecret = 0, ExpectCredentials = 1, Established = 2 };

class CCygwinClientSocket : public CAsyncSocket {
public:
    // A connection in state ExpectSecret, told to window (when set) so that
    // the window can end it when it goes away.
    CCygwinClientSocket(CCygwinListenSocket* listener, CCygwinRequestHandler* window);
    // Closes the socket, wipes the buffers and leaves the window's list.
    ~CCygwinClientSocket() override;

    // The agent window is going away: the connection is closed and never
    // reaches the window again. Deletes the object unless a handler of it is
    // still running, which then does.
    void Abandon();
    // Ends the connection: closes the socket. Called only while a handler
    // of the object runs; the outermost one deletes it on its way out.
    void Disconnect();
    // True once the connection has ended (Disconnect, Abandon or a failed
    // step): nothing more is read, answered or sent.
    bool IsEnded() const { return m_ended; }

    // For the window's AnswerCygwinRequest, in state Established:
    // Whether the request at the head of the input may now be answered
    // without asking the notification step again.
    bool HeadNotified() const { return m_headNotified; }
    void SetHeadNotified() { m_headNotified = true; }
    // Whether there is a complete request to answer, or bytes waiting to be
    // read (looked at, not taken). False also when a reply is still going
    // out or the connection has ended. Ends the connection on a declared
    // length above kAgentMaxMessageLength - 4 and at the end of the stream.
    bool HasWork();
    // Once the head request has passed the notification step: reads what
    // the socket has when no complete request is buffered, then answers the
    // head request if it is complete and starts sending its reply (the rest
    // goes out from OnSend). Ends the connection on a receive error, the end
    // of the stream, a declared length above kAgentMaxMessageLength - 4 or a
    // failed send.
    void ServeNotified();

    uint32_t m_peerPid = 0;
    uint32_t m_peerUid = 0xFFFFFFFF;
    uint32_t m_peerGid = 0xFFFFFFFF;
    CCygwinRequestHandler* m_window;  // answers the requests; null once abandoned
    CygwinClientState m_state = ExpectSecret;
    CCygwinListenSocket* m_listener;   // holds the secret; not owned

protected:
    // The handshake steps, then the requests.
    void OnReceive(int errorCode) override;
    // Sends the rest of a reply that did not go out at once, then goes on
    // with the requests that waited for it.
    void OnSend(int errorCode) override;
    // The client closed: the connection ends.
    void OnClose(int errorCode) override;

private:
    void ReceiveSecret();
    void ReceiveCredentials();
    // Runs the request loop through the window while it is there.
    void ServeRequests();
    // Sends what remains of the reply; false when the connection ended.
    bool FlushReply();
    // Length of the complete request at the head of the input, 0 when it is
    // not complete yet, -1 when its declared length is too long.
    int HeadRequestLength() const;
    // Marks a handler as running; the last one to leave deletes an ended object.
    void Enter() { ++m_handlers; }
    void Leave();

    unsigned char m_in[kAgentMaxMessageLength];
    int m_inLength = 0;
    unsigned char m_out[kAgentMaxMessageLength];
    int m_outLength = 0;
    int m_outSent = 0;
    bool m_headNotified = false;  // the head request has passed the notification step
    bool m_readWanted = false;    // the socket announced bytes not yet read
    bool m_ended = false;
    int m_handlers = 0;
};

#endif
