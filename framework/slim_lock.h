// CSlimLock: a lock that never makes a handle (a Windows slim reader/writer
// lock, taken exclusively; not recursive), for process-wide locks that live
// as long as the module: a critical section or a mutex would create an event
// the first time two threads meet on it and keep it to the end. CSlimLockHold
// holds one for a scope.
#ifndef KEYFERRY_FRAMEWORK_SLIM_LOCK_H
#define KEYFERRY_FRAMEWORK_SLIM_LOCK_H

#include "win32.h"

class CSlimLock {
public:
    CSlimLock() = default;
    CSlimLock(const CSlimLock&) = delete;
    CSlimLock& operator=(const CSlimLock&) = delete;

    void Lock() { AcquireSRWLockExclusive(&m_lock); }
    void Unlock() { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class CSlimLockHold {
public:
    explicit CSlimLockHold(CSlimLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CSlimLockHold() { m_lock.Unlock(); }
    CSlimLockHold(const CSlimLockHold&) = delete;
    CSlimLockHold& operator=(const CSlimLockHold&) = delete;

private:
    CSlimLock& m_lock;
};

#endif
