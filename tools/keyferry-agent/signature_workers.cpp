/*
 * Runs signing requests on a pool of threads, so that the submitting thread need not wait for the
 * signature. Submitting copies the request and the connection's bindings into a job that queue and
 * caller share. Workers take jobs in order of arrival, and the agent core writes its reply over
 * the request in the job's buffer. The job then sets its done flag and signals its eventfd, after
 * which the caller copies the reply out. One mutex guards the queue and the stop flag.
 */
#include "tools/keyferry-agent/signature_workers.h"

#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "framework/base/memory.h"

namespace {

// A signature's reply is short (the longest RSA signature with its name);
// the job's buffer holds the request or this much, whichever is longer.
constexpr int kSignReplyRoom = 64 * 1024;

}  // namespace

CSignatureJob::CSignatureJob(const CAgentConnection& connection, KeyUseApproval approval)
    : m_connection(connection.KeepsBindings() ? CAgentConnection::kStream : CAgentConnection::kSingleRequest),
      m_approval(approval) {
    // The bindings as they stand: the connection binds nothing more while
    // its request waits for this job.
    for (int i = 0; i < connection.BindingCount(); ++i) {
        const SessionBinding& b = connection.Binding(i);
        m_connection.AddBinding(b.hostKey, b.hostKeyLength, b.sessionId, b.sessionIdLength, b.forwarding);
    }
}

CSignatureJob::~CSignatureJob() {
    if (m_buffer) {
        // m_used is the longer of request and reply, so the wipe covers both: a 300-byte request
        // with a 500-byte reply wipes 500.
        WipeMemory(m_buffer, size_t(m_used));
        FreeMemory(m_buffer);
    }
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool CSignatureJob::Prepare(const unsigned char* request, int total, int capacity) {
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return false;
    // A 200-byte request gets 65536 bytes, or 32768 if that is the capacity. The copy below needs
    // total to be at most capacity.
    int room = total > kSignReplyRoom ? total : kSignReplyRoom;
    if (room > capacity) room = capacity;
    m_buffer = static_cast<unsigned char*>(AllocArray(uint32_t(room), 1));
    memcpy(m_buffer, request, size_t(total));
    m_capacity = room;
    m_used = total;
    return true;
}

void CSignatureJob::Run() {
    if (!m_abandoned.load(std::memory_order_acquire)) {
        m_reply = GetAgentCore()->AnswerRequest(m_buffer, m_capacity, m_connection, m_approval);
        if (m_reply > m_used) m_used = m_reply;
    }
    // The flag is set before the eventfd write, so whoever that write wakes finds the job done;
    // release order makes the reply visible with it.
    m_done.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof one);  // a counter that cannot overflow from one write
    (void)ignored;
}

// Call this after the job is done, since m_reply is a plain field the worker writes. A reply too
// long for the buffer gives 0 rather than a cut one.
int CSignatureJob::TakeReply(unsigned char* buffer, int capacity) const {
    if (m_reply <= 0) return m_reply;
    if (m_reply > capacity) return 0;
    memcpy(buffer, m_buffer, size_t(m_reply));
    return m_reply;
}

int CSignatureWorkers::DefaultCount() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 1;
    return online > kMaxDefaultWorkers ? kMaxDefaultWorkers : int(online);
}

CSignatureWorkers::CSignatureWorkers(int count) {
    if (count < 1) count = 1;
    if (count > kMaxWorkers) count = kMaxWorkers;
    // Signals stay with the loop's thread: the threads start with all blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        // The threads already started are kept; with none at all, Submit returns null.
        if (pthread_create(&thread, nullptr, ThreadMain, this) != 0) break;
        m_threads.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

CSignatureWorkers::~CSignatureWorkers() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
        // Jobs still queued are dropped unrun and never signal their eventfd; one already running
        // finishes before the join returns.
        m_queue.clear();
    }
    m_wake.notify_all();
    for (pthread_t thread : m_threads) pthread_join(thread, nullptr);
}

void* CSignatureWorkers::ThreadMain(void* workers) {
    static_cast<CSignatureWorkers*>(workers)->Work();
    return nullptr;
}

void CSignatureWorkers::Work() {
    for (;;) {
        std::shared_ptr<CSignatureJob> job;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job->Run();
    }
}

std::shared_ptr<CSignatureJob> CSignatureWorkers::Submit(const unsigned char* request, int total, int capacity,
                                                         const CAgentConnection& connection,
                                                         KeyUseApproval approval) {
    if (m_threads.empty()) return nullptr;
    std::shared_ptr<CSignatureJob> job = std::make_shared<CSignatureJob>(connection, approval);
    if (!job->Prepare(request, total, capacity)) return nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(job);
    }
    m_wake.notify_one();
    return job;
}
