#include "framework/win/async_socket.h"

#include <ws2tcpip.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "framework/base/critical_section.h"
#include "framework/base/monotonic_clock.h"
#include "framework/win/win_handle.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {
// Each registration of a socket gets its own message number from this
// range, in turn: a socket handle value is soon reused for the next socket
// (the next accepted connection, say), while events of the closed one may
// still wait in the queue; their old number tells them apart.
constexpr UINT kSocketNotifyFirst = WM_USER + 1;
constexpr UINT kSocketNotifyLast = WM_USER + 0x4000;
// Posted (through the relay, as the events come) right before each accept:
// an event under the listener's number for the accepted socket's handle
// value that comes before the mark is an earlier socket's (a closed one
// given the same value), not the accepted one's.
constexpr UINT kAcceptMark = WM_USER + 0x4001;
const char kNotifyClass[] = "KeyferrySocketNotify";
const char kRelayClass[] = "KeyferrySocketRelay";

struct SocketRegistration {
    CAsyncSocket* socket;
    UINT message;
    // An accepted socket starts with its listener's selection: events
    // posted before its own came with the listener's number (0: none).
    // They count only once the accept's mark has been seen: those queued
    // before it belong to an earlier socket with the same handle value.
    UINT inherited;
    unsigned long inheritAfterMark;
    // When OnTimer is due (monotonic milliseconds; 0: no timer). The
    // window's timer whose id is the socket's message number calls it.
    long long timerDue;
};
}  // namespace

// One per thread that has sockets: its notification window, the relay
// thread and its window, and the sockets whose events go there. The system
// posts a socket's events to the relay window; the relay thread sends each
// on to the notification window at once (SendNotifyMessage), so that they
// reach the owning thread as sent messages, queued in arrival order with
// every other message sent to it (WM_COPYDATA requests, say) instead of
// behind all of those. A read event is not sent on while one of the same
// socket is still on its way, not yet handled: the handler reads what is
// there, and its read lets the system post the next one if more is left
// (so that a receive the system answers with a second read event, as
// Wine does for a peek, does not fill the queue with reads of nothing). The
// lock covers the map for Close from another thread, and the reads on
// their way for the relay thread.
struct AfxSocketThreadState {
    HWND window = nullptr;
    HWND relayWindow = nullptr;
    KernelHandle relayThread;
    DWORD relayThreadId = 0;
    CCriticalSection lock;
    std::map<SOCKET, SocketRegistration> sockets;
    UINT nextMessage = kSocketNotifyFirst;
    std::set<std::pair<UINT, SOCKET>> readsOnTheirWay;  // (message, socket)
    unsigned long marksPosted = 0;
    unsigned long marksSeen = 0;

    static LRESULT CALLBACK NotifyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Dispatch(SOCKET s, UINT message, long event, int error);
    // The window's timer id fired: OnTimer for the socket registered with
    // that message number, when its time has come.
    void DispatchTimer(UINT id);
    // Starts the relay thread and waits until its window exists; false
    // when it cannot.
    bool StartRelay();
    // On the relay thread: sends a posted event (or an accept's mark) on to
    // window, unless it is a read with another of its socket still on its way.
    void Relay(const MSG& event);
    // Posts the mark of an accept about to be made, through the relay as the
    // events go; its number, 0 when it could not be posted.
    unsigned long PostAcceptMark();
    // Lets the events that accepted got under listener's number, after the
    // accept's mark, through.
    void Inherit(SOCKET listener, SOCKET accepted, unsigned long mark);
    // Forgets every socket, ends the relay thread and goes away.
    void Terminate();
};

namespace {
// What the relay thread is handed. It holds a reference to this module, so
// that its code stays loaded as long as it runs, and ends by itself when the
// owning thread ends without AfxSocketThreadTerm (killed).
struct RelayStart {
    AfxSocketThreadState* state;  // outlives the relay thread
    HANDLE owner;             // the owning thread, to wait for
    HMODULE module;           // released as the thread ends
    HANDLE ready;             // set once relayWindow is made (or could not be)
    HWND relayWindow = nullptr;
};

// Forwards the socket events posted to the relay window until WM_QUIT or
// the owning thread's end.
void RunRelay(HWND relay, AfxSocketThreadState* state, HANDLE owner) {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            if (msg.hwnd == relay &&
                ((msg.message >= kSocketNotifyFirst && msg.message <= kSocketNotifyLast) || msg.message == kAcceptMark))
                state->Relay(msg);
            else
                DispatchMessageA(&msg);
        }
        if (MsgWaitForMultipleObjects(1, &owner, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0 + 1) return;
    }
}

DWORD WINAPI RelayThread(void* parameter) {
    RelayStart* start = static_cast<RelayStart*>(parameter);
    HMODULE module = start->module;
    AfxSocketThreadState* state = start->state;
    KernelHandle owner(start->owner);
    HWND relay = CreateWindowExA(0, kRelayClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
    start->relayWindow = relay;
    SetEvent(start->ready);  // start is the creator's: not touched from here on
    if (relay) {
        RunRelay(relay, state, owner.Get());
        DestroyWindow(relay);
    }
    owner.Reset();
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

bool RegisterClassOnce(const char* name, WNDPROC procedure) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    WNDCLASSA existing;
    if (GetClassInfoA(instance, name, &existing)) return true;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    return RegisterClassA(&wc) != 0;
}
}  // namespace

bool AfxSocketThreadState::StartRelay() {
    if (!RegisterClassOnce(kRelayClass, DefWindowProcA)) return false;
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HANDLE owner = nullptr;
    if (!ready || !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &owner,
                                   SYNCHRONIZE, FALSE, 0))
        return false;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&RelayThread),
                            &module)) {
        CloseHandle(owner);
        return false;
    }
    RelayStart start{this, owner, module, ready.Get()};
    relayThread.Reset(CreateThread(nullptr, 64 * 1024, &RelayThread, &start, 0, &relayThreadId));
    if (!relayThread) {
        CloseHandle(owner);
        FreeLibrary(module);
        return false;
    }
    HANDLE waits[2] = {ready.Get(), relayThread.Get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    relayWindow = start.relayWindow;
    if (relayWindow) return true;
    WaitForSingleObject(relayThread.Get(), INFINITE);
    relayThread.Reset();
    return false;
}

namespace {
thread_local AfxSocketThreadState* t_socketState = nullptr;

// The calling thread's state, made on first use; null if no window can be made.
AfxSocketThreadState* ThreadState() {
    if (t_socketState) return t_socketState;
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    if (!RegisterClassOnce(kNotifyClass, &AfxSocketThreadState::NotifyProc)) return nullptr;
    HWND window = CreateWindowExA(0, kNotifyClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!window) return nullptr;
    AfxSocketThreadState* state = new AfxSocketThreadState;
    state->window = window;
    if (!state->StartRelay()) {
        DestroyWindow(window);
        delete state;
        return nullptr;
    }
    t_socketState = state;
    return t_socketState;
}
}  // namespace

BOOL AfxSocketInit() {
    static std::once_flag once;
    static BOOL started = FALSE;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

void AfxSocketThreadTerm() {
    AfxSocketThreadState* state = t_socketState;
    if (!state) return;
    t_socketState = nullptr;
    state->Terminate();
}

void AfxSocketThreadState::Relay(const MSG& event) {
    bool read = event.message != kAcceptMark && WSAGETSELECTEVENT(event.lParam) == FD_READ;
    std::pair<UINT, SOCKET> key(event.message, static_cast<SOCKET>(event.wParam));
    if (read) {
        CSingleLock hold(lock);
        if (!readsOnTheirWay.insert(key).second) return;
    }
    if (!SendNotifyMessageA(window, event.message, event.wParam, event.lParam) && read) {
        CSingleLock hold(lock);
        readsOnTheirWay.erase(key);
    }
}

void AfxSocketThreadState::Terminate() {
    {
        CSingleLock hold(lock);
        for (auto& entry : sockets) {
            WSAAsyncSelect(entry.first, relayWindow, 0, 0);
            entry.second.socket->m_owner = nullptr;
        }
        sockets.clear();
    }
    // Events the relay still holds go with its window.
    PostThreadMessageA(relayThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(relayThread.Get(), INFINITE);
    DestroyWindow(window);
    delete this;
}

LRESULT CALLBACK AfxSocketThreadState::NotifyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= kSocketNotifyFirst && message <= kSocketNotifyLast && t_socketState &&
        t_socketState->window == window) {
        t_socketState->Dispatch(static_cast<SOCKET>(wParam), message, WSAGETSELECTEVENT(lParam),
                                WSAGETSELECTERROR(lParam));
        return 0;
    }
    if (message == kAcceptMark && t_socketState && t_socketState->window == window) {
        CSingleLock hold(t_socketState->lock);
        const unsigned long mark = static_cast<unsigned long>(lParam);
        if (mark > t_socketState->marksSeen) t_socketState->marksSeen = mark;
        return 0;
    }
    if (message == WM_TIMER && t_socketState && t_socketState->window == window) {
        t_socketState->DispatchTimer(static_cast<UINT>(wParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void AfxSocketThreadState::Dispatch(SOCKET s, UINT message, long event, int error) {
    CAsyncSocket* socket = nullptr;
    {
        CSingleLock hold(lock);
        // Before the handler reads: an event its read brings is sent on.
        if (event == FD_READ) readsOnTheirWay.erase(std::make_pair(message, s));
        auto found = sockets.find(s);
        // Closed since the event was posted (the handle value may be another
        // socket's by now).
        if (found == sockets.end()) return;
        const SocketRegistration& registration = found->second;
        const bool inherited = registration.inherited == message && registration.inheritAfterMark != 0 &&
                               marksSeen >= registration.inheritAfterMark;
        if (registration.message != message && !inherited) return;
        socket = found->second.socket;
    }
    // The handler may delete the object: nothing touches it afterwards.
    switch (event) {
        case FD_ACCEPT: socket->OnAccept(error); break;
        case FD_READ: socket->OnReceive(error); break;
        case FD_WRITE: socket->OnSend(error); break;
        case FD_CONNECT: socket->OnConnect(error); break;
        case FD_CLOSE: socket->OnClose(error); break;
        default: break;
    }
}

void AfxSocketThreadState::DispatchTimer(UINT id) {
    // One call per SetTimer: the window's timer repeats until killed.
    ::KillTimer(window, id);
    CAsyncSocket* socket = nullptr;
    {
        CSingleLock hold(lock);
        for (auto& entry : sockets) {
            SocketRegistration& registration = entry.second;
            if (registration.message != id || registration.timerDue == 0) continue;
            // A timer of an earlier SetTimer that fired late is no reason.
            if (MonotonicMilliseconds() < registration.timerDue) {
                ::SetTimer(window, id, static_cast<UINT>(registration.timerDue - MonotonicMilliseconds()), nullptr);
                return;
            }
            registration.timerDue = 0;
            socket = registration.socket;
            break;
        }
    }
    // The handler may delete the object: nothing touches it afterwards.
    if (socket) socket->OnTimer();
}

unsigned long AfxSocketThreadState::PostAcceptMark() {
    CSingleLock hold(lock);
    const unsigned long mark = marksPosted + 1;
    // Through the relay, in line with the events the system posts there.
    if (!PostMessageA(relayWindow, kAcceptMark, 0, static_cast<LPARAM>(mark))) return 0;
    marksPosted = mark;
    return mark;
}

void AfxSocketThreadState::Inherit(SOCKET listener, SOCKET accepted, unsigned long mark) {
    CSingleLock hold(lock);
    auto from = sockets.find(listener);
    auto to = sockets.find(accepted);
    if (from == sockets.end() || to == sockets.end()) return;
    to->second.inherited = from->second.message;
    to->second.inheritAfterMark = mark;
}

CAsyncSocket::CAsyncSocket() = default;

// This class's own Close (a derived one is gone by now).
CAsyncSocket::~CAsyncSocket() { CAsyncSocket::Close(); }

BOOL CAsyncSocket::AttachHandle(SOCKET s, long events) {
    AfxSocketThreadState* state = ThreadState();
    if (!state) return FALSE;
    UINT message;
    {
        CSingleLock hold(state->lock);
        message = state->nextMessage;
        state->nextMessage = message == kSocketNotifyLast ? kSocketNotifyFirst : message + 1;
        state->sockets[s] = SocketRegistration{this, message, 0, 0, 0};
    }
    m_owner = state;
    m_hSocket = s;
    if (WSAAsyncSelect(s, state->relayWindow, message, events) != 0) {
        Unregister();
        m_hSocket = INVALID_SOCKET;
        return FALSE;
    }
    return TRUE;
}

void CAsyncSocket::Unregister() {
    if (!m_owner) return;
    CSingleLock hold(m_owner->lock);
    auto found = m_owner->sockets.find(m_hSocket);
    if (found != m_owner->sockets.end()) {
        if (found->second.timerDue != 0) ::KillTimer(m_owner->window, found->second.message);
        m_owner->sockets.erase(found);
    }
    m_owner = nullptr;
}

BOOL CAsyncSocket::Create(UINT port, int type, long events, const char* address) {
    if (m_hSocket != INVALID_SOCKET) return FALSE;
    SocketHandle created(socket(AF_INET, type, 0));
    if (!created) return FALSE;
    if (!AttachHandle(created.Get(), events)) return FALSE;
    const SOCKET s = created.Release();  // held by m_hSocket from here on
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<u_short>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address && inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        Close();
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int error = WSAGetLastError();
        Close();
        WSASetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocket::Listen(int backlog) { return listen(m_hSocket, backlog) == 0; }

BOOL CAsyncSocket::Accept(CAsyncSocket& connected, SOCKADDR* address, int* addressLength) {
    if (connected.m_hSocket != INVALID_SOCKET) return FALSE;
    // Before the accept: what is queued ahead of the mark for the new
    // socket's handle value is an earlier socket's.
    const unsigned long mark = m_owner ? m_owner->PostAcceptMark() : 0;
    SocketHandle accepted(accept(m_hSocket, address, addressLength));
    if (!accepted) return FALSE;
    if (!connected.AttachHandle(accepted.Get(), FD_READ | FD_WRITE | FD_OOB | FD_CLOSE)) return FALSE;
    const SOCKET s = accepted.Release();  // held by connected from here on
    if (m_owner && m_owner == connected.m_owner) m_owner->Inherit(m_hSocket, s, mark);
    return TRUE;
}

BOOL CAsyncSocket::GetSockName(CString& address, UINT& port) {
    sockaddr_in local = {};
    int length = sizeof local;
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return FALSE;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return FALSE;
    address = text;
    port = ntohs(local.sin_port);
    return TRUE;
}

int CAsyncSocket::Receive(void* buffer, int length, int flags) {
    return recv(m_hSocket, static_cast<char*>(buffer), length, flags);
}

int CAsyncSocket::Send(const void* buffer, int length, int flags) {
    return send(m_hSocket, static_cast<const char*>(buffer), length, flags);
}

void CAsyncSocket::Close() {
    if (m_hSocket == INVALID_SOCKET) return;
    Unregister();
    closesocket(m_hSocket);
    m_hSocket = INVALID_SOCKET;
}

BOOL CAsyncSocket::SetTimer(UINT milliseconds) {
    if (!m_owner) return FALSE;
    CSingleLock hold(m_owner->lock);
    auto found = m_owner->sockets.find(m_hSocket);
    if (found == m_owner->sockets.end()) return FALSE;
    if (!::SetTimer(m_owner->window, found->second.message, milliseconds, nullptr)) return FALSE;
    found->second.timerDue = MonotonicMilliseconds() + milliseconds;
    return TRUE;
}

void CAsyncSocket::KillTimer() {
    if (!m_owner) return;
    CSingleLock hold(m_owner->lock);
    auto found = m_owner->sockets.find(m_hSocket);
    if (found == m_owner->sockets.end() || found->second.timerDue == 0) return;
    ::KillTimer(m_owner->window, found->second.message);
    found->second.timerDue = 0;
}

void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}
void CAsyncSocket::OnTimer() {}
