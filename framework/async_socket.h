// CAsyncSocket: a non-blocking Winsock socket whose events arrive as calls
// of its virtual handlers on the thread that created it.
//
// Each thread that creates sockets gets a hidden message-only notification
// window; WSAAsyncSelect posts the socket's events to it and its procedure
// calls OnAccept, OnReceive, OnSend, OnConnect or OnClose on the object, so
// the handlers run inside that thread's message loop. Events of a socket
// that was closed meanwhile are dropped. A handler may close or delete its
// own object. A socket may also ask for one OnTimer call after a while
// (SetTimer), from the same window.
#ifndef KEYFERRY_FRAMEWORK_ASYNC_SOCKET_H
#define KEYFERRY_FRAMEWORK_ASYNC_SOCKET_H

#include <winsock2.h>

#include "framework/cstring.h"

// Starts Winsock for the process (once; later calls only report the first
// result). TRUE on success.
BOOL AfxSocketInit();

// Ends the calling thread's socket support: its notification window goes,
// and sockets still open stop receiving events (they stay open until closed).
// CWinThread calls it when its thread ends.
void AfxSocketThreadTerm();

// Serves the calling thread's sockets that have something to read right now
// as their notifications would: OnAccept for a listener with a connection
// waiting, OnReceive for a connection with bytes or its end to read. For a
// thread kept busy by messages that come before its posted notifications
// (messages sent from other threads); the notifications still come
// afterwards and may then find nothing to do. Not to be called from inside
// a handler of these sockets.
void AfxSocketServeReady();

struct AfxSocketThreadState;

class CAsyncSocket {
public:
    static constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

    CAsyncSocket();
    // Closes the socket if still open.
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // New socket of type, events delivered to this thread, bound to address
    // (dotted text; null means any) and port (0: the system picks one).
    // FALSE on failure, with nothing left open.
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, long events = kAllEvents, const char* address = nullptr);
    BOOL Listen(int backlog = 5);
    // Accepts one pending connection into connected, which must hold no
    // socket; its events go to the calling thread. FALSE when none could be
    // accepted (connected unchanged).
    virtual BOOL Accept(CAsyncSocket& connected, SOCKADDR* address = nullptr, int* addressLength = nullptr);
    // Local address as dotted text and port. FALSE on failure (outputs unchanged).
    BOOL GetSockName(CString& address, UINT& port);
    // Byte count, 0 at end of stream, SOCKET_ERROR on failure (WSAEWOULDBLOCK
    // when nothing is there yet).
    virtual int Receive(void* buffer, int length, int flags = 0);
    // Byte count sent, or SOCKET_ERROR.
    virtual int Send(const void* buffer, int length, int flags = 0);
    // Closes the socket; later events for it are dropped. Safe to repeat.
    virtual void Close();
    BOOL AsyncSelect(long events = kAllEvents);
    // Asks for one OnTimer call on this thread once milliseconds have passed
    // (replacing an earlier request); closing the socket or KillTimer
    // cancels it. FALSE when the socket is not open or no timer can be had.
    BOOL SetTimer(UINT milliseconds);
    void KillTimer();

    SOCKET m_hSocket = INVALID_SOCKET;

    static int GetLastError() { return WSAGetLastError(); }

protected:
    virtual void OnAccept(int errorCode);
    virtual void OnReceive(int errorCode);
    virtual void OnSend(int errorCode);
    virtual void OnConnect(int errorCode);
    virtual void OnClose(int errorCode);
    // The time asked for with SetTimer has passed. May close or delete the object.
    virtual void OnTimer();

private:
    friend struct AfxSocketThreadState;
    // Takes s into this object with events delivered to the calling thread.
    BOOL AttachHandle(SOCKET s, long events);
    void Unregister();

    AfxSocketThreadState* m_owner = nullptr;
};

#endif
