// Worker threads that make keyferry-agent's SSH-2 signatures, so that the
// signatures of several clients run on several cores while the poll loop
// keeps serving everything else. The loop hands a whole sign request over
// (Submit) and puts its connection off until the job's descriptor becomes
// readable; the connection's later requests wait behind it, so its replies
// keep their order. A job carries copies of everything it needs (the
// request, the connection's session bindings), so that the connection may
// close while it runs: the job is then abandoned and its result dropped.
//
// The threads are started by the constructor and all joined by the
// destructor: jobs still queued are dropped, a signature being made is
// finished first. The threads take no signals.
#ifndef KEYFERRY_TOOLS_SIGNATURE_WORKERS_H
#define KEYFERRY_TOOLS_SIGNATURE_WORKERS_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/agent_core.h"

// One sign request on its way through a worker.
class CSignatureJob {
public:
    CSignatureJob(const CAgentConnection& connection, KeyUseApproval approval);
    ~CSignatureJob();  // wipes the buffer, closes the descriptor
    CSignatureJob(const CSignatureJob&) = delete;
    CSignatureJob& operator=(const CSignatureJob&) = delete;

    // Readable once the reply is there.
    int WakeDescriptor() const { return m_wakeFd; }
    bool IsDone() const { return m_done.load(std::memory_order_acquire); }
    // After IsDone: writes the core's reply into buffer (capacity bytes)
    // and returns its length, or the core's result (<= 0) when there was
    // none, or 0 when it does not fit.
    int TakeReply(unsigned char* buffer, int capacity) const;
    // The loop no longer wants the answer: a job not yet started is skipped.
    void Abandon() { m_abandoned.store(true, std::memory_order_release); }

private:
    friend class CSignatureWorkers;
    bool Prepare(const unsigned char* request, int total, int capacity);
    void Run();

    CAgentConnection m_connection;
    KeyUseApproval m_approval;
    unsigned char* m_buffer = nullptr;
    int m_capacity = 0;
    int m_used = 0;  // bytes of m_buffer written: the request or the reply, the longer
    int m_reply = 0;
    int m_wakeFd = -1;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_abandoned{false};
};

class CSignatureWorkers {
public:
    // The most threads; the default count is the online CPUs up to this.
    static constexpr int kMaxWorkers = 64;
    static constexpr int kMaxDefaultWorkers = 16;
    static int DefaultCount();

    // Starts count threads (1..kMaxWorkers); fewer when the system gives
    // fewer (Count says how many run).
    explicit CSignatureWorkers(int count);
    ~CSignatureWorkers();
    CSignatureWorkers(const CSignatureWorkers&) = delete;
    CSignatureWorkers& operator=(const CSignatureWorkers&) = delete;

    int Count() const { return int(m_threads.size()); }

    // Queues the whole request (total bytes, framing included) to be
    // answered by the core on a worker, as on connection with approval;
    // the reply may take up to capacity bytes. Null when the job cannot be
    // made (no memory or descriptor, no thread): the caller answers itself.
    std::shared_ptr<CSignatureJob> Submit(const unsigned char* request, int total, int capacity,
                                          const CAgentConnection& connection, KeyUseApproval approval);

private:
    static void* ThreadMain(void* workers);
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<CSignatureJob>> m_queue;
    bool m_stopping = false;
    std::vector<pthread_t> m_threads;
};

#endif
