// CCriticalSection: a recursive lock (a thread that holds it may enter it
// again), for the key store, whose callers may hold its lock while they call
// it, and the smaller locks of the balloons and the sockets.
// CSingleLock holds one for a scope.
#ifndef KEYFERRY_FRAMEWORK_CRITICAL_SECTION_H
#define KEYFERRY_FRAMEWORK_CRITICAL_SECTION_H

#include <mutex>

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
