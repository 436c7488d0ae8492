// CSlimLock: a lock that never makes a handle (a Windows slim reader/writer
// lock, taken exclusively; not recursive), for process-wide locks that live
// as long as the module: a critical section or a mutex would create an event
// the first time two threads meet on it and keep it to the end.
#ifndef KEYFERRY_FRAMEWORK_WIN_SLIM_LOCK_H
#define KEYFERRY_FRAMEWORK_WIN_SLIM_LOCK_H

#include "framework/win/win32.h"

class CSlimLock {
public:
    CSlimLock() = default;
    CSlimLock(const CSlimLock&) = delete;
    CSlimLock& operator=(const CSlimLock&) = delete;

    void Lock() { AcquireSRWLockExclusive(&m_lock); }
    void Unlock() { ReleaseSRWLockExclusive(&m_lock); }
    // The standard lock interface: std::lock_guard holds one for a scope.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

#endif
