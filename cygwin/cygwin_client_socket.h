// CCygwinClientSocket: one accepted connection of the Cygwin/MSYS socket
// emulation. The client first proves it read the socket file (16-byte
// secret, echoed back), then the two sides swap credentials (12 bytes each:
// pid, uid, gid, little-endian), then agent requests flow, framed and
// answered in order by the shared framed-request connection
// (framed_connection.h).
//
// Every request passes the channel's gate once ("cygwin", the process id
// the client sent), the first of a read before its bytes are read: a
// refusal ends the connection with the request unread.
//
// The object owns itself: it is made by the listener's OnAccept and deletes
// itself when the connection ends (a failed step, a refusal, the peer
// closing, or the channel closing). Everything runs on the agent thread. The
// secret and the credentials must each come in one piece: a read that gets
// fewer bytes ends the connection; a read notification with nothing to read
// (which the socket layer may give) is waited out. A handler may run a
// nested message loop (the notification step waits for the user); an end of
// the connection decided meanwhile is carried out once the outermost handler
// returns, so the object is never deleted under a handler that still runs.
#ifndef KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H
#define KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H

#include <cstdint>

#include "framework/async_socket.h"
#include "channel/framed_connection.h"

class CCygwinChannel;
class CCygwinListenSocket;

enum CygwinClientState { ExpectSecret = 0, ExpectCredentials = 1, Established = 2 };

class CCygwinClientSocket : public CAsyncSocket, private CFramedConnection::Owner {
public:
    // A connection in state ExpectSecret, told to channel (when set) so that
    // the channel can end it when it closes; channel's gate answers it.
    CCygwinClientSocket(CCygwinListenSocket* listener, CCygwinChannel* channel);
    // Closes the socket and leaves the channel's list; the framed
    // connection wipes its buffers.
    ~CCygwinClientSocket() override;

    // The channel is closing: the connection is closed and never reaches the
    // channel or its gate again. Deletes the object unless a handler of it
    // is still running, which then does.
    void Abandon();
    // Ends the connection: closes the socket. Called only while a handler
    // of the object runs; the outermost one deletes it on its way out.
    void Disconnect();
    // True once the connection has ended (Disconnect, Abandon or a failed
    // step): nothing more is read, answered or sent.
    bool IsEnded() const { return m_ended; }

    uint32_t m_peerPid = 0;
    uint32_t m_peerUid = 0xFFFFFFFF;
    uint32_t m_peerGid = 0xFFFFFFFF;
    CCygwinChannel* m_channel;         // answers the requests; null once abandoned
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
    // The request loop: sends what is pending, answers whole requests,
    // asks the gate before reading the bytes of a new request, reads.
    void ServeRequests();
    // The gate's decision for the request at the head, asked once per
    // request (the connection asks before reading when it can).
    bool AskGate();
    RequestVerdict LetThrough(CFramedConnection& connection) override;
    // Sends what remains of the reply; false when the connection ended.
    bool FlushReply();
    // Marks a handler as running; the last one to leave deletes an ended object.
    void Enter() { ++m_handlers; }
    void Leave();

    CFramedConnection m_framed;
    bool m_headNotified = false;  // the head request has passed the gate
    bool m_readWanted = false;    // the socket announced bytes not yet read
    bool m_ended = false;
    int m_handlers = 0;
};

#endif
