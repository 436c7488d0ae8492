// The framework's Windows part: threads with message loops, frame windows
// routed to their objects, asynchronous sockets delivered on their thread,
// files, events, handle wrappers and the module state.
#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/win/async_socket.h"
#include "framework/win/dialog.h"
#include "framework/win/event.h"
#include "framework/win/file.h"
#include "framework/win/frame_wnd.h"
#include "framework/win/module_state.h"
#include "framework/win/win_error.h"
#include "framework/win/win_handle.h"
#include "framework/win/win_thread.h"

namespace {

// GetTempPathA ends the directory with a backslash, so none is added. The name is the same in each
// run, which is why the caller removes leftovers first.
std::string TempPath(const char* name) {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "kf_framework_" + name;
}

TEST(UniqueHandle, ClosesOnceAndKnowsEachInvalidValue) {
    HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        KernelHandle h(raw);
        EXPECT_TRUE(h.IsValid());
        // Reading h after the move is deliberate: it must be empty, or both destructors would
        // close the same handle.
        KernelHandle moved(std::move(h));
        EXPECT_FALSE(h.IsValid());
        EXPECT_EQ(moved.Get(), raw);
    }
    // The raw value is kept outside the scope so that the system can be asked about it:
    // GetHandleInformation fails once the handle is closed.
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "handle left open";

    FileHandle none;
    EXPECT_EQ(none.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FileHandle(INVALID_HANDLE_VALUE).IsValid());
    EXPECT_FALSE(KernelHandle(nullptr).IsValid());
    EXPECT_FALSE(SocketHandle().IsValid());
    // Null and INVALID_HANDLE_VALUE are both "none" whichever the wrapper.
    EXPECT_FALSE(KernelHandle(INVALID_HANDLE_VALUE).IsValid());
    EXPECT_FALSE(FileHandle(nullptr).IsValid());

    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    KernelHandle kept(other);
    // Release gives up ownership without closing, so from here on the test has to close the handle
    // itself.
    HANDLE released = kept.Release();
    EXPECT_FALSE(kept.IsValid());
    EXPECT_TRUE(GetHandleInformation(released, &flags)) << "Release closed the handle";
    CloseHandle(released);
}

TEST(WinError, TextOfTheSystem) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    WinError e = WinError::Last();
    EXPECT_EQ(e.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(e.Failed());
    EXPECT_FALSE(e.Text().IsEmpty());
    // System message texts end in a line break; Text must have taken it off.
    EXPECT_NE(e.Text().GetAt(e.Text().GetLength() - 1), '\n');
    // A call can fail without setting an error code. Last turns code 0 into ERROR_GEN_FAILURE, so
    // that its result still counts as failed.
    SetLastError(0);
    EXPECT_EQ(WinError::Last().code, static_cast<unsigned long>(ERROR_GEN_FAILURE));
    EXPECT_FALSE(WinError{}.Failed());
}

TEST(CEvent, AutoResetAndManualReset) {
    CEvent automatic;
    ASSERT_TRUE(automatic.IsValid());
    EXPECT_EQ(automatic.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    automatic.SetEvent();
    EXPECT_EQ(automatic.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(automatic.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset event stayed set";
    // Both arguments TRUE give an event that starts set and stays set through waits until
    // ResetEvent.
    CEvent manual(TRUE, TRUE);
    EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    manual.ResetEvent();
    EXPECT_EQ(manual.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(ModuleState, GuardSwitchesAndRestores) {
    AfxModuleState* own = AfxGetStaticModuleState();
    EXPECT_EQ(AfxGetModuleState(), own);
    EXPECT_EQ(AfxGetInstanceHandle(), GetModuleHandleA(nullptr));  // this program's image
    // Invented handle values: they are only compared, so no module has to exist behind them. The
    // second field is the one AfxGetResourceHandle returns.
    AfxModuleState other = {reinterpret_cast<HINSTANCE>(0x1000), reinterpret_cast<HINSTANCE>(0x2000)};
    {
        CModuleStateGuard outer(&other);
        EXPECT_EQ(AfxGetResourceHandle(), reinterpret_cast<HINSTANCE>(0x2000));
        {
            AFX_MANAGE_STATE(own);
            EXPECT_EQ(AfxGetModuleState(), own);
        }
        EXPECT_EQ(AfxGetModuleState(), &other);
    }
    EXPECT_EQ(AfxGetModuleState(), own);
}

TEST(CFile, CreatesWritesReadsAndRefusesSystemFiles) {
    std::string path = TempPath("file.bin");
    // The attribute goes first: a run stopped halfway may have left the file with the system
    // attribute, and modeCreate would then refuse it.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
        EXPECT_TRUE(f.Write("abc\0", 4));
    }
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead));
        char buffer[8] = {};
        EXPECT_EQ(f.Read(buffer, sizeof buffer), 4);
        // Compared by length, because the zero byte is part of the content and would end a C
        // string at 3 characters.
        EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
        // At the end of the file Read gives 0; on a file that is not open it gives -1, as the last
        // check of this test shows.
        EXPECT_EQ(f.Read(buffer, sizeof buffer), 0);
        EXPECT_FALSE(f.Write("x", 1)) << "wrote into a file opened for reading";
    }
    // modeCreate replaces an ordinary file but not one with the system attribute.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_SYSTEM));
    {
        CFile f;
        EXPECT_FALSE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
        EXPECT_TRUE(f.LastError().Failed());
        EXPECT_FALSE(f.IsOpen());
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    CFile missing;
    EXPECT_FALSE(missing.Open(path.c_str(), CFile::modeRead));
    EXPECT_EQ(missing.LastError().code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.Read(nullptr, 0), -1);
}

// A frame that records what reached it.
struct Seen {
    // The counters are atomic because the frame's thread changes them while the test thread reads
    // them. They live outside the frame so that its deletion can still be counted.
    std::atomic<int> closes{0};
    std::atomic<int> copies{0};
    std::atomic<int> minMax{0};
    std::atomic<int> deleted{0};
    // Not atomic: the test reads it only after the SendMessage that fills it has returned.
    std::string lastCopy;
};

class RecordingFrame : public CFrameWnd {
public:
    explicit RecordingFrame(Seen* seen) : m_seen(seen) {}
    ~RecordingFrame() override { ++m_seen->deleted; }

protected:
    void OnClose() override {
        ++m_seen->closes;
        // Both steps above the base call must stay there: CFrameWnd::OnClose destroys the window
        // and with it this object, so m_seen is gone afterwards. The 7 becomes the thread's exit
        // code.
        PostQuitMessage(7);
        CFrameWnd::OnClose();
    }
    BOOL OnCopyData(HWND, COPYDATASTRUCT* data) override {
        ++m_seen->copies;
        // The sender's data is valid only while the message is handled, so it is copied. The
        // length comes from cbData; no terminator is needed.
        m_seen->lastCopy.assign(static_cast<const char*>(data->lpData), data->cbData);
        return 42;
    }
    void OnGetMinMaxInfo(MINMAXINFO* info) override {
        ++m_seen->minMax;
        // Without a zero minimum the system would enlarge the window to its own smallest track
        // size, and the frame could not be created with no width and height.
        info->ptMinTrackSize.x = 0;
        info->ptMinTrackSize.y = 0;
    }

private:
    Seen* m_seen;
};

class FrameThread : public CWinThread {
public:
    explicit FrameThread(Seen* seen, bool failInit = false) : m_seen(seen), m_failInit(failInit) {}
    BOOL InitInstance() override {
        initThread = GetCurrentThreadId();
        threadSeenInside = AfxGetThread() == this;
        if (m_failInit) return FALSE;
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = AfxGetInstanceHandle();
        wc.lpszClassName = "KeyferryFrameTest";
        if (!AfxRegisterClass(&wc) || !AfxRegisterClass(&wc)) return FALSE;  // a second registration is fine
        RecordingFrame* frame = new RecordingFrame(m_seen);
        RECT rect = {100, 100, 100, 100};
        // The frame belongs to this function only while it has no window. Once Create succeeds it
        // deletes itself on close, so it is deleted here only on failure.
        if (!frame->Create("KeyferryFrameTest", "Frame test", WS_OVERLAPPEDWINDOW, rect)) {
            delete frame;
            return FALSE;
        }
        m_pMainWnd = frame;
        window = frame->m_hWnd;
        // Set last, because the test thread reads the window handle and the other fields as soon
        // as this wait ends.
        started.SetEvent();
        return TRUE;
    }
    int ExitInstance() override {
        mainWindowAtExit = m_pMainWnd;
        ++exits;
        return CWinThread::ExitInstance();
    }

    CEvent started;
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> initThread{0};
    std::atomic<bool> threadSeenInside{false};
    // Starts as a non-null marker, so that null afterwards proves two things: ExitInstance ran,
    // and the main window pointer had been cleared by then.
    std::atomic<CWnd*> mainWindowAtExit{reinterpret_cast<CWnd*>(1)};
    std::atomic<int> exits{0};

private:
    Seen* m_seen;
    bool m_failInit;
};

TEST(CWinThread, FrameRoutedToItsObjectFromCreationToClose) {
    Seen seen;
    FrameThread thread(&seen);
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(thread.started.Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_NE(thread.initThread.load(), GetCurrentThreadId());
    EXPECT_EQ(thread.initThread.load(), thread.ThreadId());
    EXPECT_TRUE(thread.threadSeenInside.load());
    // The thread running the tests was not started through a CWinThread, so it has no thread
    // object.
    EXPECT_EQ(AfxGetThread(), nullptr);
    HWND window = thread.window.load();
    ASSERT_TRUE(IsWindow(window));
    // WM_GETMINMAXINFO of the creation itself reached the object: the frame has no size.
    EXPECT_GE(seen.minMax.load(), 1);
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);

    char text[] = "request name";
    // The size leaves out the terminator: 12 bytes for "request name".
    COPYDATASTRUCT data = {1, sizeof text - 1, text};
    // Sending to a window of another thread blocks until that thread has handled the message, so
    // the counters can be checked at once. The result is what OnCopyData returned.
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 42);
    EXPECT_EQ(seen.copies.load(), 1);
    EXPECT_EQ(seen.lastCopy, "request name");
    // Messages without a handler go to the class's procedure.
    EXPECT_TRUE(SetWindowTextA(window, "renamed"));
    char title[32] = {};
    GetWindowTextA(window, title, sizeof title);
    EXPECT_STREQ(title, "renamed");

    SendMessageA(window, WM_CLOSE, 0, 0);
    // Waiting for the thread's end makes the values below final: the frame is deleted and
    // ExitInstance has run.
    ASSERT_EQ(WaitForSingleObject(thread.ThreadHandle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(thread.ThreadHandle(), &code);
    EXPECT_EQ(code, 7u) << "the WM_QUIT code is the thread's exit code";
    EXPECT_EQ(seen.closes.load(), 1);
    EXPECT_EQ(seen.deleted.load(), 1) << "a closed frame deletes itself";
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(thread.mainWindowAtExit.load(), nullptr) << "the thread still knew its destroyed window";
    EXPECT_EQ(thread.exits.load(), 1);
}

TEST(CWinThread, FailedInitInstanceGoesToExitInstance) {
    Seen seen;
    FrameThread thread(&seen, true);
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(WaitForSingleObject(thread.ThreadHandle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(thread.exits.load(), 1);
    // InitInstance returned before it reached SetEvent, so no window was made and the event is
    // still unset.
    EXPECT_EQ(thread.started.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The object stays bound to its first thread even after that thread has ended.
    EXPECT_FALSE(thread.CreateThread()) << "a second thread for one object";
}

TEST(CWnd, DeletingAnAttachedWindowDestroysItWithoutCallingBack) {
    Seen seen;
    RecordingFrame* frame = new RecordingFrame(&seen);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = AfxGetInstanceHandle();
    wc.lpszClassName = "KeyferryFrameTest2";
    ASSERT_TRUE(AfxRegisterClass(&wc));
    RECT rect = {0, 0, 50, 50};
    ASSERT_TRUE(frame->Create("KeyferryFrameTest2", "x", WS_OVERLAPPEDWINDOW, rect));
    HWND window = frame->m_hWnd;
    EXPECT_EQ(CWnd::FromHandlePermanent(window), frame);
    // Here the object goes first and takes its window along. The window's last messages must not
    // reach the half-destroyed object: no OnClose is counted, and the deletion is counted once,
    // not twice.
    delete frame;
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(seen.deleted.load(), 1);
    EXPECT_EQ(seen.closes.load(), 0);
    // The class is not registered, so Create fails and the temporary frame is destroyed without
    // ever having had a window.
    EXPECT_FALSE(RecordingFrame(&seen).Create("NoSuchClassAnywhere", "x", 0, rect));
}

// A frame whose memory outlives its deletion: delete fills it with a marker,
// so any write into the deleted object shows afterwards.
class ArenaFrame : public CFrameWnd {
public:
    static constexpr unsigned char kFreed = 0xDD;
    // There is one static block, so only one ArenaFrame may exist at a time.
    static void* operator new(size_t size) {
        EXPECT_LE(size, sizeof s_arena);
        return s_arena;
    }
    // Runs after the destructors, so the marker covers all they wrote; a byte that differs later
    // was written after the deletion.
    static void operator delete(void* memory) { std::memset(memory, kFreed, sizeof s_arena); }
    // Also false when the frame was not deleted at all, since the marker is written only by
    // operator delete.
    static bool ArenaUntouched() {
        for (unsigned char b : s_arena)
            if (b != kFreed) return false;
        return true;
    }

private:
    alignas(16) static unsigned char s_arena[1024];
};
alignas(16) unsigned char ArenaFrame::s_arena[1024];

TEST(CFrameWnd, NothingTouchesAFrameAfterItDeletedItselfOnClose) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = AfxGetInstanceHandle();
    wc.lpszClassName = "KeyferryFrameTest3";
    ASSERT_TRUE(AfxRegisterClass(&wc));
    ArenaFrame* frame = new ArenaFrame;
    RECT rect = {0, 0, 50, 50};
    ASSERT_TRUE(frame->Create("KeyferryFrameTest3", "x", WS_OVERLAPPEDWINDOW, rect));
    HWND window = frame->m_hWnd;
    // WM_CLOSE destroys the window inside its own handler; the frame is
    // deleted before the handler returns.
    SendMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(ArenaFrame::ArenaUntouched()) << "the deleted frame was written to";
}

// Sockets: a listener on a thread of its own; a blocking client here.
class EchoConnection : public CAsyncSocket {
public:
    explicit EchoConnection(std::atomic<int>* closed) : m_closed(closed) {}

protected:
    void OnReceive(int error) override {
        if (error) return;
        char buffer[256];
        int n = Receive(buffer, sizeof buffer);
        if (n > 0) {
            // Flipping bit 0x20 changes the case of an ASCII letter: 'h' is 0x68 and becomes 0x48,
            // 'H'. The client can so tell a handled reply from its own bytes.
            buffer[0] = static_cast<char>(buffer[0] ^ 0x20);
            char tid[16];
            // At most '@', ten digits and the terminator, 12 of the 16 bytes.
            int m = std::snprintf(tid, sizeof tid, "@%lu", GetCurrentThreadId());
            Send(buffer, n);
            Send(tid, m);
        }
    }
    void OnClose(int) override {
        // Counted before the delete, since m_closed is a member. The counter itself belongs to the
        // Listener, which must therefore outlive its connections.
        ++*m_closed;
        delete this;  // a handler may delete its own object
    }

private:
    std::atomic<int>* m_closed;
};

class Listener : public CAsyncSocket {
public:
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};

protected:
    void OnAccept(int error) override {
        if (error) return;
        EchoConnection* connection = new EchoConnection(&closed);
        // An accepted connection owns itself and is deleted in its OnClose; one that was not
        // accepted gets no events and has to be deleted here.
        if (Accept(*connection)) {
            ++accepted;
        } else {
            delete connection;
        }
    }
};

class SocketThread : public CWinThread {
public:
    BOOL InitInstance() override {
        // Set up on this thread because the listener's events are delivered through the message
        // queue of the thread that creates it.
        if (!AfxSocketInit()) return FALSE;
        // Port 0 lets the system pick a free port; GetSockName below reads back which one it was.
        if (!listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_CLOSE, "127.0.0.1") || !listener.Listen(5)) return FALSE;
        CString address;
        UINT p = 0;
        if (!listener.GetSockName(address, p)) return FALSE;
        localAddress = address.str();
        port = p;
        // After localAddress and port are filled: the string is not atomic, and the test reads it
        // as soon as this event is set.
        ready.SetEvent();
        return TRUE;
    }
    int ExitInstance() override {
        listener.Close();
        listener.Close();  // repeating is harmless
        return CWinThread::ExitInstance();
    }
    Listener listener;
    CEvent ready;
    std::string localAddress;
    std::atomic<UINT> port{0};
};

TEST(CAsyncSocket, EventsArriveOnTheOwningThread) {
    SocketThread thread;
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_EQ(thread.ready.Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(thread.localAddress, "127.0.0.1");
    ASSERT_NE(thread.port.load(), 0u);

    SocketHandle client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(client.IsValid());
    // A missing reply makes recv fail after ten seconds instead of blocking the test for good.
    DWORD timeout = 10000;
    setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(thread.port.load()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(client.Get(), "hello", 5, 0), 5);
    std::string reply;
    char buffer[64];
    // TCP keeps no message borders, so the two sends may arrive in one piece or several. "Hello",
    // '@' and a first digit make the 7 bytes waited for.
    while (reply.find('@') == std::string::npos || reply.size() < 7) {
        int n = recv(client.Get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "no reply";
        reply.append(buffer, n);
    }
    EXPECT_EQ(reply.substr(0, 5), "Hello");
    EXPECT_EQ(reply.substr(6), std::to_string(thread.ThreadId())) << "handler ran on another thread";
    EXPECT_EQ(thread.listener.accepted.load(), 1);
    client.Reset();
    // The close reaches the other thread some time after Reset, so it is polled for, 500 times 10
    // ms or about five seconds at most.
    for (int i = 0; i < 500 && thread.listener.closed.load() == 0; ++i) Sleep(10);
    EXPECT_EQ(thread.listener.closed.load(), 1);

    // This thread has no window whose closing could end its loop, so WM_QUIT is posted to the
    // thread itself.
    PostThreadMessageA(thread.ThreadId(), WM_QUIT, 0, 0);
    ASSERT_EQ(WaitForSingleObject(thread.ThreadHandle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Counts the events that reach it; reads what there is.
class CountingConnection : public CAsyncSocket {
public:
    // Plain integers do here: the sockets of this test, their events and the checks are all on one
    // thread.
    int receives = 0, closes = 0, sends = 0;

protected:
    void OnSend(int) override { ++sends; }
    void OnReceive(int) override {
        ++receives;
        char buffer[16];
        // Winsock announces further data only after a receive call, so an event handler that did
        // not read would get no more read events.
        Receive(buffer, sizeof buffer);
    }
    void OnClose(int) override { ++closes; }
};

class AcceptingListener : public CAsyncSocket {
public:
    CountingConnection* into = nullptr;  // where the next connection goes
    bool accepted = false;

protected:
    void OnAccept(int error) override {
        // Takes one connection at most. While into is null a new one stays in the backlog, where
        // the test can accept it by hand.
        if (!error && into && !accepted) accepted = Accept(*into) != FALSE;
    }
};

// A blocking client connected to port on 127.0.0.1.
SocketHandle ConnectedClient(UINT port) {
    SocketHandle client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The listener's backlog completes the connection before Accept is called, so one thread can
    // be client and server in turn. On failure the caller gets an invalid handle.
    if (client.IsValid() && connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) client.Reset();
    return client;
}

// Runs this thread's messages until done() holds or ten seconds pass.
template <typename Done>
bool PumpUntil(Done done) {
    // The unsigned difference survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 it is 0x20,
    // 32 ms.
    for (DWORD start = GetTickCount(); !done(); Sleep(1)) {
        if (GetTickCount() - start > 10000) return false;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return true;
}

// Whether a message sent from another thread (as socket events are) waits
// for this thread; looking does not handle it.
bool SentMessageWaits() { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }

// Waits up to five seconds, handling nothing, for a message sent or posted
// to this thread after the last look at its queue.
bool NewMessageArrives() {
    for (DWORD start = GetTickCount(); GetTickCount() - start < 5000; Sleep(1))
        if (LOWORD(GetQueueStatus(QS_SENDMESSAGE | QS_POSTMESSAGE)) != 0) return true;
    return false;
}

TEST(CAsyncSocket, EventsOfAClosedSocketDoNotReachTheNextOneWithItsHandle) {
    ASSERT_TRUE(AfxSocketInit());
    AcceptingListener listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_CLOSE, "127.0.0.1") && listener.Listen(5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));

    // The first connection's client sends and closes; its read and close
    // events are queued when the server side closes it (as a connection
    // does that saw the end of the stream on a read).
    CountingConnection first;
    listener.into = &first;
    SocketHandle client = ConnectedClient(port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(PumpUntil([&] { return listener.accepted; }));
    const SOCKET reused = first.m_hSocket;
    ASSERT_TRUE(PumpUntil([&] { return first.sends == 1; }));  // writable: nothing else is queued
    ASSERT_EQ(send(client.Get(), "x", 1, 0), 1);
    client.Reset();
    // The first connection's are the only events to come.
    for (DWORD start = GetTickCount(); !SentMessageWaits() && GetTickCount() - start < 10000;) Sleep(1);
    ASSERT_TRUE(SentMessageWaits()) << "no event of the first connection queued";
    first.Close();

    // The next connection, accepted before those events are handled, gets
    // the freed handle value (Wine hands out the lowest free one); the
    // queued events are not its own.
    CountingConnection second;
    listener.into = nullptr;
    SocketHandle client2 = ConnectedClient(port);
    ASSERT_TRUE(client2.IsValid());
    ASSERT_TRUE(listener.Accept(second));
    ASSERT_EQ(second.m_hSocket, reused) << "the handle value was not reused: nothing to show";
    PumpUntil([&] { return !SentMessageWaits(); });
    EXPECT_EQ(second.receives, 0) << "a read event of the closed socket";
    EXPECT_EQ(second.closes, 0) << "the close event of the closed socket";
    EXPECT_EQ(first.receives + first.closes + first.sends, 1) << "events after the close";

    // Its own events still come.
    ASSERT_EQ(send(client2.Get(), "y", 1, 0), 1);
    client2.Reset();
    EXPECT_TRUE(PumpUntil([&] { return second.closes == 1; }));
    second.Close();
    listener.Close();
    AfxSocketThreadTerm();
}

// The same for events that came under the listener's number: a client that
// connects, sends and closes before it is accepted has its read and close
// posted for the accepted socket with the listener's selection. A connection
// closed before they are handled leaves them queued; they are not the next
// socket's, which gets the same handle value.
TEST(CAsyncSocket, ListenerNumberedEventsOfAClosedSocketDoNotReachTheNextOne) {
    ASSERT_TRUE(AfxSocketInit());
    AcceptingListener listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_CLOSE, "127.0.0.1") && listener.Listen(5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));

    SocketHandle client = ConnectedClient(port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_EQ(send(client.Get(), "x", 1, 0), 1);
    client.Reset();
    Sleep(200);  // the bytes and the end are there before the accept
    // Wine's accept takes the lowest free handle value for a moment and
    // gives the connection the next: a spare one below makes the first
    // connection's value the one the next accept hands out again.
    KernelHandle spare(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    CountingConnection first;
    ASSERT_TRUE(listener.Accept(first));
    const SOCKET reused = first.m_hSocket;
    // Wine posts the accepted socket's read under the listener's number
    // during the accept, then again under its own after its selection.
    Sleep(500);
    // The next client connects before the close, so that the freed handle
    // value is the lowest free one when the next connection is accepted.
    SocketHandle client2 = ConnectedClient(port);
    ASSERT_TRUE(client2.IsValid());
    Sleep(200);
    first.Close();
    spare.Reset();
    CountingConnection second;
    ASSERT_TRUE(listener.Accept(second));
    ASSERT_EQ(second.m_hSocket, reused) << "the handle value was not reused: nothing to show";
    for (DWORD start = GetTickCount(); GetTickCount() - start < 500; Sleep(1)) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    EXPECT_EQ(second.receives, 0) << "a read event of the closed socket";
    EXPECT_EQ(second.closes, 0) << "the close event of the closed socket";
    EXPECT_EQ(first.receives + first.closes, 0) << "events after the close";

    // Its own events still come.
    ASSERT_EQ(send(client2.Get(), "y", 1, 0), 1);
    client2.Reset();
    EXPECT_TRUE(PumpUntil([&] { return second.closes == 1; }));
    EXPECT_EQ(second.receives, 1);
    second.Close();
    listener.Close();
    AfxSocketThreadTerm();
}

// What reached the thread, in order: the sent messages of MarkerProc and
// the reads of an OrderedConnection.
std::vector<std::string> g_arrivals;

LRESULT CALLBACK MarkerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        g_arrivals.push_back("sent " + std::to_string(wParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

class OrderedConnection : public CAsyncSocket {
protected:
    void OnReceive(int) override {
        char buffer[16];
        int got = Receive(buffer, sizeof buffer);
        if (got > 0) g_arrivals.push_back("read " + std::string(buffer, static_cast<size_t>(got)));
    }
};

// A socket's events take their turn among the messages other threads send
// to the owning thread, in the order all of them came, as the agent thread
// takes its WM_COPYDATA requests and the Cygwin clients' bytes; they do not
// wait behind every sent message as posted ones would.
TEST(CAsyncSocket, EventsComeInOrderWithMessagesSentToTheThread) {
    ASSERT_TRUE(AfxSocketInit());
    WNDCLASSA wc = {};
    wc.lpfnWndProc = &MarkerProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KeyferryOrderMarker";
    ASSERT_TRUE(RegisterClassA(&wc));
    HWND marker = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                  nullptr);
    ASSERT_NE(marker, nullptr);
    AcceptingListener listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_CLOSE, "127.0.0.1") && listener.Listen(5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    OrderedConnection connection;
    SocketHandle client = ConnectedClient(port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(listener.Accept(connection));
    PumpUntil([] { return !SentMessageWaits(); });  // the connection's first events (writable)
    g_arrivals.clear();

    // Another thread sends; the client writes; the other thread sends
    // again: each waits, unhandled, until the one before it is there.
    GetQueueStatus(QS_SENDMESSAGE | QS_POSTMESSAGE);
    std::thread([marker] { SendNotifyMessageA(marker, WM_APP, 1, 0); }).join();
    ASSERT_TRUE(NewMessageArrives());
    ASSERT_EQ(send(client.Get(), "x", 1, 0), 1);
    EXPECT_TRUE(NewMessageArrives()) << "the read event did not come";
    std::thread([marker] { SendNotifyMessageA(marker, WM_APP, 2, 0); }).join();
    ASSERT_TRUE(NewMessageArrives());
    EXPECT_TRUE(PumpUntil([] { return g_arrivals.size() >= 3; }));
    EXPECT_EQ(g_arrivals, (std::vector<std::string>{"sent 1", "read x", "sent 2"}));

    client.Reset();
    connection.Close();
    listener.Close();
    DestroyWindow(marker);
    UnregisterClassA(wc.lpszClassName, wc.hInstance);
    AfxSocketThreadTerm();
}

// Reads one byte per read event, after peeking at it as a reader deciding
// whether to read might; counts the events that found nothing.
class PeekingReader : public CAsyncSocket {
public:
    int bytes = 0, empty = 0;

protected:
    void OnReceive(int) override {
        char next;
        if (Receive(&next, 1, MSG_PEEK) != 1 || Receive(&next, 1) != 1) {
            ++empty;
            return;
        }
        ++bytes;
    }
};

// A read event is not queued again while one of its socket waits to be
// handled: a receive that makes the system post a read event of its own
// (Wine does for a peek) does not leave a pile of events that find
// nothing, ahead of everything that comes after them.
TEST(CAsyncSocket, ReadEventsDoNotPileUp) {
    ASSERT_TRUE(AfxSocketInit());
    AcceptingListener listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_CLOSE, "127.0.0.1") && listener.Listen(5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    PeekingReader reader;
    SocketHandle client = ConnectedClient(port);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(listener.Accept(reader));
    constexpr int kBytes = 200;
    char data[kBytes];
    std::memset(data, 'r', sizeof data);
    ASSERT_EQ(send(client.Get(), data, kBytes, 0), kBytes);
    EXPECT_TRUE(PumpUntil([&] { return reader.bytes == kBytes; }));
    // What is still queued comes now.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 500; Sleep(10)) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    EXPECT_EQ(reader.bytes, kBytes);
    EXPECT_LE(reader.empty, 2) << "read events that found nothing";
    client.Reset();
    reader.Close();
    listener.Close();
    AfxSocketThreadTerm();
}

// Counts its timer calls.
class TimedSocket : public CAsyncSocket {
public:
    int timers = 0;

protected:
    void OnTimer() override { ++timers; }
};

// Runs this thread's messages for milliseconds.
void PumpFor(DWORD milliseconds) {
    for (DWORD start = GetTickCount(); GetTickCount() - start < milliseconds; Sleep(1)) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
}

// A timer asked for comes once, not before its time; KillTimer and Close
// cancel it; a socket not open has none.
TEST(CAsyncSocket, TimerComesOnceAndIsCancelledByKillTimerAndClose) {
    ASSERT_TRUE(AfxSocketInit());
    TimedSocket unopened;
    EXPECT_FALSE(unopened.SetTimer(10));
    TimedSocket once, killed, closed;
    for (TimedSocket* s : {&once, &killed, &closed}) ASSERT_TRUE(s->Create(0, SOCK_STREAM, FD_READ, "127.0.0.1"));
    const DWORD start = GetTickCount();
    ASSERT_TRUE(once.SetTimer(300));
    ASSERT_TRUE(killed.SetTimer(300));
    ASSERT_TRUE(closed.SetTimer(300));
    killed.KillTimer();
    closed.Close();
    EXPECT_TRUE(PumpUntil([&] { return once.timers > 0; }));
    EXPECT_GE(GetTickCount() - start, 250u) << "the timer came early";
    PumpFor(700);
    EXPECT_EQ(once.timers, 1);
    EXPECT_EQ(killed.timers, 0);
    EXPECT_EQ(closed.timers, 0);
    // A new request replaces the old one: one call, at the later time.
    ASSERT_TRUE(once.SetTimer(100));
    ASSERT_TRUE(once.SetTimer(400));
    PumpFor(250);
    EXPECT_EQ(once.timers, 1) << "the replaced timer came";
    EXPECT_TRUE(PumpUntil([&] { return once.timers == 2; }));
    PumpFor(500);
    EXPECT_EQ(once.timers, 2);
    once.Close();
    killed.Close();
    AfxSocketThreadTerm();
}

TEST(CAsyncSocket, CreateRefusesBadAddressesAndLeavesNothingOpen) {
    ASSERT_TRUE(AfxSocketInit());
    CAsyncSocket s;
    EXPECT_FALSE(s.Create(0, SOCK_STREAM, CAsyncSocket::kAllEvents, "not an address"));
    // The failed Create must leave the object as it was when new, so that the next Create can use
    // it.
    EXPECT_EQ(s.m_hSocket, INVALID_SOCKET);
    EXPECT_TRUE(s.Create(0, SOCK_STREAM, CAsyncSocket::kAllEvents, "127.0.0.1"));
    EXPECT_FALSE(s.Create()) << "a second socket for one object";
    s.Close();
    EXPECT_EQ(s.m_hSocket, INVALID_SOCKET);
    AfxSocketThreadTerm();
}

}  // namespace

namespace {

// Fills its list, then closes itself with OK or Cancel; records what it saw.
class ListDialog : public CDialog {
public:
    explicit ListDialog(int closeWith) : CDialog(300), m_closeWith(closeWith) {}
    std::vector<std::string> shown;
    bool bound = false;
    int okCalls = 0, cancelCalls = 0;

protected:
    // Ties control 100 of dialog template 300 to m_list. Both numbers must match the resources
    // linked into the test program.
    void DoDataExchange() override { bound = BindControl(100, m_list) != FALSE; }
    BOOL OnInitDialog() override {
        // The base call comes first because m_list is filled right below and must be bound to its
        // control by then.
        CDialog::OnInitDialog();
        for (const char* line : {"zeta\tone", "alpha\ttwo", "mid"}) m_list.AddString(line);
        // Posted, not sent, so that it is handled after OnInitDialog has returned. It is the
        // WM_COMMAND a click on the button would give.
        PostMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(m_closeWith, BN_CLICKED), 0);
        return TRUE;
    }
    void OnOK() override {
        ++okCalls;
        // Read before the base call, while the list still has its window.
        for (int i = 0; i < m_list.GetCount(); ++i) shown.push_back(m_list.GetText(i).str());
        CDialog::OnOK();
    }
    void OnCancel() override {
        ++cancelCalls;
        CDialog::OnCancel();
    }

private:
    CListBox m_list;
    int m_closeWith;
};

TEST(CDialog, ModalFromTheModuleTemplateWithABoundList) {
    ListDialog ok(IDOK);
    EXPECT_EQ(ok.DoModal(), IDOK);
    EXPECT_TRUE(ok.bound);
    EXPECT_EQ(ok.okCalls, 1);
    // In the order added: the list is not sorted.
    EXPECT_EQ(ok.shown, (std::vector<std::string>{"zeta\tone", "alpha\ttwo", "mid"}));
    EXPECT_EQ(ok.m_hWnd, nullptr);

    ListDialog cancel(IDCANCEL);
    EXPECT_EQ(cancel.DoModal(), IDCANCEL);
    EXPECT_EQ(cancel.cancelCalls, 1);
    EXPECT_EQ(cancel.okCalls, 0);

    CDialog missing(12345);
    // With no such template there is no dialog, and -1 cannot be mistaken for IDOK or IDCANCEL.
    EXPECT_EQ(missing.DoModal(), -1);
}

}  // namespace
