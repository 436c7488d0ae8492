// CCriticalSection: a recursive lock (a thread that holds it may enter it
// again), for the key store, whose callers may hold its lock while they call
// it, and the smaller locks of the balloons and the sockets.
// CSingleLock holds one for a scope.
#ifndef KEYFERRY_FRAMEWORK_BASE_CRITICAL_SECTION_H
#define KEYFERRY_FRAMEWORK_BASE_CRITICAL_SECTION_H

#include <atomic>
#include <mutex>

#ifdef _WIN32

// On Windows over a slim reader/writer lock with an owner and a depth: a
// critical section or a mutex creates an event the first time two threads
// meet on it and keeps it to the end, so a lock that lives as long as the
// module (the key store's) would leave the process one handle more after the
// first contended request. The owner is written only by the thread that
// holds the lock, so a thread reads its own id there only while it holds it.
class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock();
    void Unlock();

    // The standard lock interface, so that the standard guards take it too.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    void* m_srw = nullptr;  // an SRWLOCK (one pointer; null is its initial state)
    std::atomic<unsigned long> m_owner{0};  // thread id of the holder; 0 when free
    unsigned long m_depth = 0;  // times the holder has entered; written by the holder only
};

#else

class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

    // The standard lock interface, so that the standard guards take it too.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_mutex;
};

#endif

// Holds a CCriticalSection for the lifetime of the guard.
class CSingleLock {
public:
    explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CSingleLock() { m_cs.Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

private:
    CCriticalSection& m_cs;
};

#endif
