// CCriticalSection: a recursive lock, as the key store and the balloon map
// need (a thread that holds it may enter it again).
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

    // Standard lock interface, for std::lock_guard.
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
