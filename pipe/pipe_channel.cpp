#include "pipe/pipe_channel.h"

#include "framework/win/win32.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "framework/base/critical_section.h"
#include "channel/framed_connection.h"
#include "framework/base/memory.h"
#include "framework/win/module_state.h"
#include "pipe/pipe_name.h"
#include "pipe/pipe_security.h"
#include "framework/win/win_handle.h"

namespace {
constexpr UINT kPipeRequestMessage = WM_APP + 0x23;
// While jobs wait for the user: how often the agent thread looks whether
// their clients have gone (their dialogs then close).
constexpr UINT_PTR kGoneTimer = 1;
constexpr UINT kGoneTimerMs = 500;
constexpr char kRequestWindowClass[] = "KeyferryPipeRequests";
constexpr DWORD kPipeBufferSize = kAgentMaxMessageLength;
// A connected pipe instance: disconnected from its client before it is
// closed, so that the client sees the end at once.
struct ConnectedPipeTraits {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsHandle(Type h) { return IsKernelHandle(h); }
    static void Close(Type h) {
        DisconnectNamedPipe(h);
        CloseHandle(h);
    }
};
using ConnectedPipe = UniqueHandle<ConnectedPipeTraits>;
// How soon the pipe thread tries again to make instances the system refused.
constexpr DWORD kInstanceRetryMs = 500;
// Clients taken in at most between two looks at replies, reads and writes.
constexpr int kAcceptsPerTurn = 16;
// The longest the pipe thread waits for cancelled reads, writes and connects
// to come back when it ends.
constexpr int kCancelWaitRounds = 100;  // of 10 ms
}  // namespace

struct PipeConnection;

// One request on its way to the agent thread and its reply on the way back;
// on the agent thread, the waiter of a request whose key asks the user.
struct PipeJob final : CRequestWaiter {
    std::shared_ptr<PipeServer> server;
    PipeConnection* connection;  // belongs to the pipe thread; only it looks at it
    HANDLE pipe;                 // the connection's, open while the job is out
    DWORD processId;
    // Set by the pipe thread when the client has gone: the agent thread
    // drops the job undone.
    std::atomic<bool> gone{false};
    // The connection's agent state (its session bindings), which only the
    // agent thread touches, while it answers; it stays while the job is out.
    CAgentConnection* agentConnection = nullptr;
    // The request, answered in place: a block of the stream bound for as
    // long as the job lives (only while a request is on its way), not one
    // per connection.
    unsigned char* buffer = static_cast<unsigned char*>(AllocArray(kAgentMaxStreamMessageLength, 1));
    static constexpr int kCapacity = kAgentMaxStreamMessageLength;
    int length;  // the request's, then the reply's (<= 0: end the connection)
    // The bytes a job held: its request and its reply lie within them.
    int used = 0;
    PipeJob() = default;
    PipeJob(const PipeJob&) = delete;
    PipeJob& operator=(const PipeJob&) = delete;
    ~PipeJob() {
        WipeMemory(buffer, static_cast<size_t>(used));
        FreeMemory(buffer);
    }
    void Note(int bytes) {
        if (bytes > used) used = bytes;
    }
    void ConfirmDecided(bool allowed) override;
};

// A job's owner. Its pointer alone travels in the request message to the
// agent thread (released on sending, owned again on taking).
using PipeJobPtr = std::unique_ptr<PipeJob>;

// An instance waiting for a client: ConnectNamedPipe overlapped, with the
// event every waiting instance shares (one wait serves them all, however
// many there are; its own status tells whether it is done). Destroying it ends a connect under way first (its
// OVERLAPPED must outlive it), then closes the pipe.
struct PipeInstance {
    FileHandle pipe;
    OVERLAPPED overlapped = {};
    bool pending = false;  // the connect is under way (else it connected at once)

    PipeInstance() = default;
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;
    ~PipeInstance() {
        Cancel();
        // The shared event says nothing about this connect: its own status
        // does.
        for (int round = 0; round < kCancelWaitRounds && !Done(); ++round) SleepEx(10, FALSE);
        pipe.Reset();
    }
    // A client has connected (or the connect failed): time to look.
    bool Done() const { return !pending || HasOverlappedIoCompleted(&overlapped); }
    // Ends a connect under way; it is done soon after.
    void Cancel() {
        if (!Done()) CancelIo(pipe.Get());
    }
};

// A read or a write of a connection. overlapped comes first: the completion
// routines of ReadFileEx and WriteFileEx find the connection from it.
struct PipeIo {
    OVERLAPPED overlapped = {};
    PipeConnection* connection = nullptr;
    bool pending = false;
};

// One connected client.
struct PipeConnection {
    PipeServer* server;
    ConnectedPipe pipe;
    ULONG processId = 0;
    CFramedConnection framed{nullptr, nullptr};  // answered on the agent thread
    PipeIo read, write;
    PipeJob* job = nullptr;  // its request taken, waiting for a turn or out (owned there)
    bool jobOut = false;     // the job is with the agent thread
    bool userChecked = false;
    bool dead = false;       // to be destroyed once nothing is under way
};

struct PipeServer : std::enable_shared_from_this<PipeServer> {
    CString path;
    LocalMemory descriptor;  // the pipe's security descriptor
    SidCopy agentUser;
    // Agent thread only.
    CRequestGate* gate = nullptr;
    RequestAnswerFunction answer = nullptr;
    void* answerContext = nullptr;
    ConnectionAnswerFunction connectionAnswer = nullptr;  // preferred when the gate has one
    void* connectionAnswerContext = nullptr;
    HWND requestWindow = nullptr;
    // Shared.
    std::atomic<bool> closed{false};
    KernelHandle stopEvent;
    KernelHandle replyEvent;
    KernelHandle connectEvent;  // every waiting instance's
    KernelHandle thread;
    CCriticalSection repliesLock;
    std::vector<PipeJobPtr> replies;  // answered, for the pipe thread
    // Agent thread only: jobs waiting for the user's confirmation.
    std::vector<PipeJobPtr> confirming;
    // Pipe thread only.
    FileHandle firstInstance;  // made by Start, until the thread's first listener takes it
    std::vector<PipeInstance*> listeners;
    std::vector<PipeConnection*> connections;
    std::deque<PipeJobPtr> turns;  // taken, waiting for a place among those in flight
    int jobsOut = 0;
    size_t nextListener = 0;  // where the next look for connected listeners starts
    bool broken = false;  // the thread could not stop impersonating a client
};

namespace {

HANDLE CreateInstance(PipeServer& server, bool first) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, server.descriptor.Get(), FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeA(server.path, openMode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
}

// Starts waiting for a client on instance's pipe; false when the system
// refuses (nothing is under way then).
bool Listen(PipeServer& server, PipeInstance& instance) {
    std::memset(&instance.overlapped, 0, sizeof instance.overlapped);
    instance.overlapped.hEvent = server.connectEvent.Get();
    instance.pending = false;
    if (ConnectNamedPipe(instance.pipe.Get(), &instance.overlapped)) {
        SetEvent(server.connectEvent.Get());
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        instance.pending = true;
        return true;
    }
    if (error == ERROR_PIPE_CONNECTED) {
        SetEvent(server.connectEvent.Get());
        return true;
    }
    return false;
}

// A waiting instance on pipe, or null (the pipe closed) when it cannot wait.
PipeInstance* MakeListener(PipeServer& server, FileHandle pipe) {
    PipeInstance* instance = new PipeInstance();
    instance->pipe = std::move(pipe);
    if (!Listen(server, *instance)) {
        delete instance;
        return nullptr;
    }
    return instance;
}

void Pump(PipeConnection* connection);

// Destroys the connection once it is dead and nothing of it is under way.
void DestroyIfIdle(PipeConnection* connection) {
    if (!connection->dead || connection->read.pending || connection->write.pending || connection->job) return;
    PipeServer& server = *connection->server;
    server.connections.erase(std::remove(server.connections.begin(), server.connections.end(), connection),
                             server.connections.end());
    delete connection;  // disconnects and closes its pipe
}

// Ends the connection: its job waiting for a turn goes at once, one out is
// marked for the agent thread to drop; the connection goes once its read,
// write and job are back.
void Finish(PipeConnection* connection) {
    if (!connection->dead) {
        connection->dead = true;
        connection->framed.End();
        PipeJob* job = connection->job;
        if (job && connection->jobOut) {
            job->gone = true;
        } else if (job) {
            PipeServer& server = *connection->server;
            connection->job = nullptr;
            server.turns.erase(std::remove_if(server.turns.begin(), server.turns.end(),
                                              [job](const PipeJobPtr& turn) { return turn.get() == job; }),
                               server.turns.end());
        }
        if (connection->read.pending || connection->write.pending) CancelIo(connection->pipe.Get());
    }
    DestroyIfIdle(connection);
}

void CALLBACK ReadDone(DWORD error, DWORD count, OVERLAPPED* overlapped) {
    PipeConnection* connection = reinterpret_cast<PipeIo*>(overlapped)->connection;
    connection->read.pending = false;
    // An error here is mostly the client hanging up.
    if (connection->dead || error != 0) {
        Finish(connection);
        return;
    }
    connection->framed.Received(static_cast<int>(count));
    Pump(connection);
}

void CALLBACK WriteDone(DWORD error, DWORD count, OVERLAPPED* overlapped) {
    PipeConnection* connection = reinterpret_cast<PipeIo*>(overlapped)->connection;
    connection->write.pending = false;
    if (connection->dead || error != 0) {
        Finish(connection);
        return;
    }
    connection->framed.Sent(static_cast<int>(count));
    Pump(connection);
}

// Hands jobs waiting for a turn to the agent thread, in the order they
// came, while fewer than kPipeRequestsInFlight are out.
void SendTurns(PipeServer& server) {
    while (server.jobsOut < kPipeRequestsInFlight && !server.turns.empty()) {
        PipeJobPtr job = std::move(server.turns.front());
        server.turns.pop_front();
        PipeConnection* connection = job->connection;
        // Sent, not posted: the agent thread takes sent messages first, so a
        // posted request would wait behind every WM_COPYDATA request.
        if (!SendNotifyMessageA(server.requestWindow, kPipeRequestMessage, 0, reinterpret_cast<LPARAM>(job.get()))) {
            connection->job = nullptr;
            job.reset();
            Finish(connection);
            continue;
        }
        job.release();  // the agent thread's now, through the message
        connection->jobOut = true;
        ++server.jobsOut;
    }
}

// Takes the head request out as the connection's job, in line for a turn;
// false when it cannot.
bool TakeJob(PipeConnection* connection) {
    PipeServer& server = *connection->server;
    PipeJobPtr job(new PipeJob());
    job->server = server.shared_from_this();
    job->connection = connection;
    job->pipe = connection->pipe.Get();
    job->processId = connection->processId;
    job->agentConnection = &connection->framed.AgentConnection();
    job->length = connection->framed.TakeRequest(job->buffer, PipeJob::kCapacity);
    job->Note(job->length);
    if (job->length <= 0) return false;
    connection->job = job.get();
    server.turns.push_back(std::move(job));
    return true;
}

// Moves the connection on: a reply to write, a whole request to take
// (after the client check on the first), and a read whenever there is room,
// also while a request is out, so that a hang-up is seen at once.
void Pump(PipeConnection* connection) {
    CFramedConnection& framed = connection->framed;
    if (connection->dead || framed.IsEnded()) {
        Finish(connection);
        return;
    }
    if (!connection->write.pending) {
        int length = 0;
        const unsigned char* output = framed.Output(length);
        if (length > 0) {
            if (!WriteFileEx(connection->pipe.Get(), output, static_cast<DWORD>(length),
                             &connection->write.overlapped, &WriteDone)) {
                Finish(connection);
                return;
            }
            connection->write.pending = true;
        }
    }
    if (!connection->job && framed.HasWholeRequest()) {
        if (!connection->userChecked) {
            bool revertFailed = false;
            SidCopy client = ReadPipeClientUser(connection->pipe.Get(), revertFailed);
            if (revertFailed) connection->server->broken = true;
            // Another user's client: closed without a reply.
            if (revertFailed || !IsAgentUser(client.Get(), connection->server->agentUser.Get())) {
                Finish(connection);
                return;
            }
            connection->userChecked = true;
        }
        if (!TakeJob(connection)) {
            Finish(connection);
            return;
        }
    }
    if (!connection->read.pending) {
        int room = 0;
        unsigned char* space = framed.InputSpace(room);
        if (space) {
            if (!ReadFileEx(connection->pipe.Get(), space, static_cast<DWORD>(room), &connection->read.overlapped,
                            &ReadDone)) {
                Finish(connection);
                return;
            }
            connection->read.pending = true;
        }
    }
}

// The listener at index has connected: a fresh instance takes its place,
// and the connected pipe becomes a connection.
void Accept(PipeServer& server, size_t index) {
    PipeInstance* instance = server.listeners[index];
    DWORD ignored = 0;
    bool connected = !instance->pending ||
                     GetOverlappedResult(instance->pipe.Get(), &instance->overlapped, &ignored, FALSE) != FALSE;
    FileHandle pipe = std::move(instance->pipe);
    instance->pending = false;
    // The replacement first, so that the name never goes without a waiting
    // instance for longer than needed.
    instance->pipe.Reset(CreateInstance(server, false));
    if (instance->pipe && !Listen(server, *instance)) instance->pipe.Reset();
    if (!instance->pipe) {
        server.listeners.erase(server.listeners.begin() + static_cast<long>(index));
        delete instance;
    }
    if (!connected) return;  // closed as it is, never having had a client
    PipeConnection* connection = new PipeConnection();
    connection->server = &server;
    connection->pipe.Reset(pipe.Release());
    connection->read.connection = connection;
    connection->write.connection = connection;
    if (!GetNamedPipeClientProcessId(connection->pipe.Get(), &connection->processId)) connection->processId = 0;
    server.connections.push_back(connection);
    Pump(connection);
}

// The shared event is set: listeners whose connect is done are taken, up to
// kAcceptsPerTurn of them, so that replies and reads are not kept waiting
// by a stream of connects; the look goes on next time from where it
// stopped. The event is reset before the look (a connect done meanwhile
// sets it again, and the thread looks again before it waits).
void AcceptSome(PipeServer& server) {
    ResetEvent(server.connectEvent.Get());
    int accepted = 0;
    for (size_t looked = 0, count = server.listeners.size(); looked < count && !server.listeners.empty(); ++looked) {
        if (accepted == kAcceptsPerTurn) {
            SetEvent(server.connectEvent.Get());
            return;
        }
        size_t index = server.nextListener % server.listeners.size();
        PipeInstance* instance = server.listeners[index];
        server.nextListener = index + 1;
        if (!instance->Done()) continue;
        Accept(server, index);
        ++accepted;
        // A listener that could not be replaced is gone from the list: the
        // next one has taken its place.
        if (index >= server.listeners.size() || server.listeners[index] != instance) server.nextListener = index;
    }
}

void TakeReplies(PipeServer& server) {
    std::vector<PipeJobPtr> done;
    {
        CSingleLock lock(server.repliesLock);
        done.swap(server.replies);
    }
    for (PipeJobPtr& job : done) {
        PipeConnection* connection = job->connection;
        connection->job = nullptr;
        connection->jobOut = false;
        --server.jobsOut;
        if (!connection->dead) connection->framed.PutReply(job->buffer, job->length);
        job.reset();
        if (connection->dead) DestroyIfIdle(connection);
        else Pump(connection);
    }
    SendTurns(server);
}

// Keeps kPipeSpareInstances waiting; false when the system refused one
// (tried again after kInstanceRetryMs).
bool FillListeners(PipeServer& server) {
    while (server.listeners.size() < static_cast<size_t>(kPipeSpareInstances)) {
        FileHandle pipe = std::move(server.firstInstance);
        if (!pipe) pipe.Reset(CreateInstance(server, false));
        if (!pipe) return false;
        PipeInstance* instance = MakeListener(server, std::move(pipe));
        if (!instance) return false;
        server.listeners.push_back(instance);
    }
    return true;
}

void EndEverything(PipeServer& server) {
    // Every connect cancelled first, then waited for together.
    for (PipeInstance* instance : server.listeners) instance->Cancel();
    for (int round = 0; round < kCancelWaitRounds; ++round) {
        bool done = true;
        for (PipeInstance* instance : server.listeners) done = done && instance->Done();
        if (done) break;
        SleepEx(1, FALSE);
    }
    for (PipeInstance* instance : server.listeners) delete instance;
    server.listeners.clear();
    // Connections with a read or write under way go when it comes back
    // cancelled; those waiting for the agent thread go now (their replies
    // are dropped unread).
    for (const PipeJobPtr& job : server.turns) job->connection->job = nullptr;
    server.turns.clear();
    std::vector<PipeConnection*> open = server.connections;
    for (PipeConnection* connection : open) {
        // A job out is the agent thread's to drop (or Close's).
        if (connection->job) connection->job->gone = true;
        connection->job = nullptr;
        connection->jobOut = false;
        Finish(connection);
    }
    for (int round = 0; round < kCancelWaitRounds && !server.connections.empty(); ++round) SleepEx(10, TRUE);
    // What never came back (it should not happen) is left open rather than
    // freed under a running read.
}

DWORD WINAPI PipeThread(void* parameter) {
    PipeServer& server = *static_cast<PipeServer*>(parameter);
    for (;;) {
        bool full = FillListeners(server);
        // Every ConnectNamedPipe resets the event it is given, the shared
        // one too: a connect done before the last of them is looked for
        // here, or its wake-up would be lost.
        if (std::any_of(server.listeners.begin(), server.listeners.end(),
                        [](const PipeInstance* instance) { return instance->Done(); }))
            SetEvent(server.connectEvent.Get());
        HANDLE handles[] = {server.stopEvent.Get(), server.replyEvent.Get(), server.connectEvent.Get()};
        DWORD wait = WaitForMultipleObjectsEx(3, handles, FALSE, full ? INFINITE : kInstanceRetryMs, TRUE);
        if (wait == WAIT_IO_COMPLETION || wait == WAIT_TIMEOUT) {
        } else if (wait == WAIT_OBJECT_0) {
            break;
        } else if (wait == WAIT_OBJECT_0 + 1) {
            TakeReplies(server);
        } else if (wait == WAIT_OBJECT_0 + 2) {
            AcceptSome(server);
        } else {
            break;  // the wait itself failed
        }
        if (server.broken) break;
        // Reads and writes done are taken now: Wine's wait hands out a
        // signalled object before the completion routines queued, so that
        // under a stream of connects they would wait for good.
        while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
        }
        if (server.broken) break;
        SendTurns(server);
    }
    EndEverything(server);
    return 0;
}

// On the agent thread: whether the job's client has hung up. The pipe
// thread marks what it saw; a client that hung up since answers the look
// with a broken pipe (once its bytes are all read).
bool ClientGone(const PipeJob& job) {
    if (job.gone) return true;
    DWORD available = 0;
    if (PeekNamedPipe(job.pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// On the agent thread: the answer to a job let through (allowed) or
// refused, handed to the pipe thread.
void FinishJob(PipeJobPtr job, bool gone, bool allowed) {
    std::shared_ptr<PipeServer> server = job->server;
    // The gate may have waited for the user long enough for the client to go.
    if (gone || ClientGone(*job)) {
        WipeMemory(job->buffer, static_cast<size_t>(job->used));
        job->length = -1;
    } else if (allowed) {
        int reply = server->connectionAnswer
                        ? server->connectionAnswer(server->connectionAnswerContext, job->buffer, PipeJob::kCapacity,
                                                   *job->agentConnection)
                        : server->answer(server->answerContext, job->buffer, PipeJob::kCapacity);
        job->length = reply > 0 && reply <= PipeJob::kCapacity ? reply : -1;
        job->Note(job->length);
    } else {
        WipeMemory(job->buffer, static_cast<size_t>(job->used));
        std::memcpy(job->buffer, kAgentFailureReply, sizeof kAgentFailureReply);
        job->length = static_cast<int>(sizeof kAgentFailureReply);
    }
    {
        CSingleLock lock(server->repliesLock);
        server->replies.push_back(std::move(job));
    }
    SetEvent(server->replyEvent.Get());
}

// On the agent thread: the job taken out of those waiting for the user
// (null when it is not among them).
PipeJobPtr TakeConfirming(PipeServer& server, PipeJob* job) {
    std::vector<PipeJobPtr>& confirming = server.confirming;
    auto found = std::find_if(confirming.begin(), confirming.end(),
                              [job](const PipeJobPtr& waiting) { return waiting.get() == job; });
    if (found == confirming.end()) return nullptr;
    PipeJobPtr taken = std::move(*found);
    confirming.erase(found);
    return taken;
}

// On the agent thread: the jobs waiting for the user whose clients hung up
// are forgotten (their dialogs close) and their connections end.
void DropGoneConfirmations(PipeServer& server) {
    std::vector<PipeJob*> gone;
    for (const PipeJobPtr& job : server.confirming)
        if (ClientGone(*job)) gone.push_back(job.get());
    for (PipeJob* job : gone) {
        PipeJobPtr taken = TakeConfirming(server, job);
        server.gate->ForgetWaiter(job);
        FinishJob(std::move(taken), true, false);
    }
    if (server.confirming.empty()) KillTimer(server.requestWindow, kGoneTimer);
}

// On the agent thread: one request of a pipe client.
LRESULT CALLBACK RequestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kGoneTimer) {
        PipeServer* server = reinterpret_cast<PipeServer*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (server && !server->closed) DropGoneConfirmations(*server);
        return 0;
    }
    if (message != kPipeRequestMessage) return DefWindowProcA(window, message, wParam, lParam);
    PipeJobPtr job(reinterpret_cast<PipeJob*>(lParam));  // ours now: the pipe thread released it
    std::shared_ptr<PipeServer> server = job->server;
    if (server->closed) return 0;
    // A client gone before its turn: nothing is done for it (a flood of
    // clients that ask and hang up costs no signatures).
    bool gone = ClientGone(*job);
    int allowed = gone ? 0 : server->gate->LetRequestThrough("openssh", job->processId, job->buffer, job->length);
    // The channel may have closed meanwhile (the agent stopping): the gate
    // is gone then.
    if (server->closed) return 0;
    if (allowed && !gone) {
        // A key that asks the user: the job waits (its connection's next
        // request behind it), and other clients are answered meanwhile.
        PipeJob* waiter = job.get();
        server->confirming.push_back(std::move(job));
        int confirmed =
            server->gate->ConfirmRequest("openssh", waiter->processId, waiter->buffer, waiter->length, waiter);
        if (confirmed == kConfirmLater) {
            SetTimer(window, kGoneTimer, kGoneTimerMs, nullptr);
            return 0;
        }
        job = std::move(server->confirming.back());
        server->confirming.pop_back();
        allowed = confirmed == 1;
    }
    FinishJob(std::move(job), gone, allowed != 0);
    return 0;
}

// The request messages still queued for window, their jobs dropped: the
// peek first hands the thread's pending sent messages to their windows,
// and the request window drops a request of a closed server. Wine hands
// out a pending quit whatever the filter: it is posted again once the
// requests are out.
void DropRequestMessages(HWND window) {
    MSG message;
    bool quit = false;
    int quitCode = 0;
    while (PeekMessageA(&message, window, kPipeRequestMessage, kPipeRequestMessage, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
        } else if (message.message == kPipeRequestMessage) {
            PipeJobPtr dropped(reinterpret_cast<PipeJob*>(message.lParam));
        }
    }
    if (quit) PostQuitMessage(quitCode);
}

bool RegisterRequestWindowClass() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &RequestWindowProc;
    windowClass.hInstance = AfxGetInstanceHandle();
    windowClass.lpszClassName = kRequestWindowClass;
    return RegisterClassA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

void PipeJob::ConfirmDecided(bool allowed) {
    std::shared_ptr<PipeServer> owner = server;
    PipeJobPtr self = TakeConfirming(*owner, this);
    if (!self) self.reset(this);  // a job the gate decides is ours to finish all the same
    if (owner->confirming.empty() && owner->requestWindow) KillTimer(owner->requestWindow, kGoneTimer);
    if (owner->closed) return;  // self goes
    FinishJob(std::move(self), false, allowed);
}

CPipeChannel::~CPipeChannel() { Close(); }

bool CPipeChannel::Start(const AgentSettings& settings, CRequestGate& gate, CString& failure) {
    if (!settings.m_pipeEnable || m_server) return true;
    const char* name = settings.m_pipeName;
    if (!IsValidPipeName(name)) {
        failure = InvalidPipeNameText(name);
        failure += "\nThe Windows OpenSSH agent pipe will be disabled.";
        return false;
    }
    auto server = std::make_shared<PipeServer>();
    server->path = PipePath(name);
    // Another program serving the name (Windows' own agent service, say):
    // a waiting instance answers the probe at once, busy ones with a
    // time-out; a free name is not found.
    BOOL waited = WaitNamedPipeA(server->path, 1);
    DWORD waitError = waited ? 0 : GetLastError();
    if (PipeNameIsServed(waited, waitError)) {
        failure = PipeNameTakenText(server->path);
        return false;
    }
    server->agentUser = GetUserSid();
    CString sddl = PipeSecurityDescriptorText(server->agentUser.Get());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl.IsEmpty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        failure = PipeNotServedText(server->path, GetLastError());
        return false;
    }
    server->descriptor.Reset(descriptor);
    server->firstInstance.Reset(CreateInstance(*server, true));
    if (!server->firstInstance) {
        DWORD error = GetLastError();
        failure = FirstInstanceRefusedAsTaken(error) ? PipeNameTakenText(server->path)
                                                     : PipeNotServedText(server->path, error);
        return false;
    }
    server->gate = &gate;
    server->answer = gate.AnswerFunction(&server->answerContext);
    server->connectionAnswer = gate.ConnectionAnswer(&server->connectionAnswerContext);
    server->stopEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    server->replyEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    server->connectEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (RegisterRequestWindowClass())
        server->requestWindow = CreateWindowExA(0, kRequestWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                                AfxGetInstanceHandle(), nullptr);
    if (server->requestWindow)
        SetWindowLongPtrA(server->requestWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(server.get()));
    if (server->stopEvent && server->replyEvent && server->connectEvent && server->requestWindow)
        server->thread.Reset(CreateThread(nullptr, 0, &PipeThread, server.get(), 0, nullptr));
    if (!server->thread) {
        DWORD error = GetLastError();
        if (server->requestWindow) DestroyWindow(server->requestWindow);
        UnregisterClassA(kRequestWindowClass, AfxGetInstanceHandle());
        failure = PipeNotServedText(server->path, error);
        return false;
    }
    m_server = server;
    return true;
}

void CPipeChannel::Close() {
    if (!m_server) return;
    std::shared_ptr<PipeServer> server;
    server.swap(m_server);
    server->closed = true;
    SetEvent(server->stopEvent.Get());
    WaitForSingleObject(server->thread.Get(), INFINITE);
    // Requests sent and not yet taken by the agent thread, and replies the
    // pipe thread did not take, go unanswered.
    DropRequestMessages(server->requestWindow);
    // Jobs still waiting for the user go unanswered.
    std::vector<PipeJobPtr> confirming;
    confirming.swap(server->confirming);
    for (const PipeJobPtr& job : confirming) {
        if (server->gate) server->gate->ForgetWaiter(job.get());
    }
    confirming.clear();
    DestroyWindow(server->requestWindow);
    server->requestWindow = nullptr;
    UnregisterClassA(kRequestWindowClass, AfxGetInstanceHandle());
    std::vector<PipeJobPtr> replies;
    {
        CSingleLock lock(server->repliesLock);
        replies.swap(server->replies);
    }
    replies.clear();
    server->gate = nullptr;
}
