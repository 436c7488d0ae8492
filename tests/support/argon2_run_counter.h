// Argon2RunCounter: counts the Argon2 derivations made while it lives,
// through the memory observer. Each run's block array (the fixtures ask for
// 64 KiB and more) is the one block of that size a key-file load makes. One
// counter at a time: it replaces the memory observer and clears it at its
// end.
#ifndef KEYFERRY_TESTS_SUPPORT_ARGON2_RUN_COUNTER_H
#define KEYFERRY_TESTS_SUPPORT_ARGON2_RUN_COUNTER_H

#include <cstddef>

#include "framework/base/memory.h"

class Argon2RunCounter {
public:
    Argon2RunCounter() {
        s_runs = 0;
        SetMemoryObserver(&kObserver);
    }
    ~Argon2RunCounter() { SetMemoryObserver(nullptr); }
    Argon2RunCounter(const Argon2RunCounter&) = delete;
    Argon2RunCounter& operator=(const Argon2RunCounter&) = delete;
    int runs() const { return s_runs; }

private:
    static void OnAlloc(void*, size_t bytes) {
        if (bytes >= 64 * 1024) ++s_runs;
    }
    static inline int s_runs = 0;
    static inline const MemoryObserver kObserver{OnAlloc, nullptr};
};

#endif
