// CCygwinClientSocket: one accepted connection of the Cygwin/MSYS socket
// emulation. The client first proves it read the socket file (16-byte
// secret, echoed back), then the two sides swap credentials (12 bytes each:
// pid, uid, gid, little-endian), then agent requests flow, framed and
// answered in order by the shared framed-request connection
// (framed_connection.h).
//
// Every request passes the channel's gate once ("cygwin", the process id
// the client sent) when it is whole: a refusal ends the connection with the
// request unanswered. A request whose key asks the user waits for the
// answer (refused with the failure reply), the connection's later requests
// behind it, while other connections are served.
//
// The object owns itself: it is made by the listener's OnAccept and deletes
// itself when the connection ends (a failed step, a refusal, the peer
// closing, the set-up limit, or the channel closing). Everything runs on the
// agent thread. The secret and the credentials may each come in pieces;
// they are collected, but both steps must be done within
// kCygwinSetUpMilliseconds of the accept. A read notification with nothing
// to read (which the socket layer may give) is waited out. The socket is
// read, never peeked at. A handler may run a
// nested message loop (the notification step waits for the user); an end of
// the connection decided meanwhile is carried out once the outermost handler
// returns, so the object is never deleted under a handler that still runs.
#ifndef KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H
#define KEYFERRY_CYGWIN_CYGWIN_CLIENT_SOCKET_H

#include <cstdint>

#include "framework/win/async_socket.h"
#include "channel/framed_connection.h"
#include "channel/request_gate.h"
#include "cygwin/cygwin_listen_socket.h"

class CCygwinChannel;

enum CygwinClientState { ExpectSecret = 0, ExpectCredentials = 1, Established = 2 };

// The time a client has from the accept to the end of the credentials step.
constexpr unsigned kCygwinSetUpMilliseconds = 10000;
constexpr int kCredentialsLength = 12;

class CCygwinClientSocket : public CAsyncSocket, private CFramedConnection::Owner, private CRequestWaiter {
public:
    // A connection in state ExpectSecret, told to channel (when set) so that
    // the channel can end it when it closes; channel's gate answers it.
    CCygwinClientSocket(CCygwinListenSocket* listener, CCygwinChannel* channel);
    // Closes the socket and leaves the channel's list; the framed
    // connection wipes its buffers, and the handshake's are wiped.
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
    // Once accepted: the handshake must be done within
    // kCygwinSetUpMilliseconds. False when no timer could be had.
    bool StartSetUpLimit();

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
    // The set-up limit: a connection still in its handshake ends.
    void OnTimer() override;

private:
    // Collects the bytes of the secret and credentials steps, answers each
    // when whole, then goes on to the requests.
    void ReceiveHandshake();
    void FinishSecret();
    void FinishCredentials();
    // The request loop: sends what is pending, answers whole requests
    // (asking the gate first), reads.
    void ServeRequests();
    // The gate's decision for the whole request at the head: the
    // notification step, then the confirmation step (which may answer
    // later: kLater).
    RequestVerdict AskGate();
    // The user decided on the request at the head: it is answered or
    // refused, and the requests behind it go on.
    void ConfirmDecided(bool allowed) override;
    RequestVerdict LetThrough(CFramedConnection& connection) override;
    // Sends what remains of the reply; false when the connection ended.
    bool FlushReply();
    // Marks a handler as running; the last one to leave deletes an ended object.
    void Enter() { ++m_handlers; }
    void Leave();

    CFramedConnection m_framed;
    // The handshake step's bytes so far (the secret, then the credentials).
    unsigned char m_handshake[kCygwinSecretLength] = {};
    int m_handshakeLength = 0;
    bool m_readWanted = false;    // the socket may have bytes not yet read
    bool m_ended = false;
    int m_handlers = 0;
    bool m_confirming = false;  // the head request waits for the user
    int m_confirmed = -1;       // the user's decision on the head request (1, 0), or -1
};

#endif
