// CAsyncSocket: a non-blocking Winsock socket whose events arrive as calls
// of its virtual handlers on the thread that created it.
//
// Each thread that creates sockets gets a hidden message-only notification
// window and a relay thread: WSAAsyncSelect posts the socket's events to the
// relay, which sends each on to the notification window at once
// (SendNotifyMessage), and the window's procedure calls OnAccept, OnReceive,
// OnSend, OnConnect or OnClose on the object, so the handlers run inside the
// owning thread's message loop. As sent messages, the events reach that
// thread in the order they happened among everything else sent to it (the
// agent's WM_COPYDATA requests), where posted ones would wait behind all
// of those. Events of a socket that was closed meanwhile are dropped. A
// handler may close or delete its own object. A socket may also ask for one
// OnTimer call after a while (SetTimer), from the notification window.
#ifndef KEYFERRY_FRAMEWORK_WIN_ASYNC_SOCKET_H
#define KEYFERRY_FRAMEWORK_WIN_ASYNC_SOCKET_H

#include <winsock2.h>

#include "framework/base/cstring.h"

// Starts Winsock for the process (once; later calls only report the first
// result). TRUE on success.
BOOL AfxSocketInit();

// Ends the calling thread's socket support: its relay thread ends, its
// notification window goes, and sockets still open stop receiving events
// (they stay open until closed). CWinThread calls it when its thread ends.
void AfxSocketThreadTerm();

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
