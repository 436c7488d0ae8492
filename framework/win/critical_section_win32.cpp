#include "framework/base/critical_section.h"

#include "framework/win/win32.h"

static_assert(sizeof(void*) == sizeof(SRWLOCK), "an SRWLOCK is one pointer");

void CCriticalSection::Lock() {
    const unsigned long self = GetCurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_srw));
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

void CCriticalSection::Unlock() {
    if (--m_depth == 0) {
        m_owner.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_srw));
    }
}
