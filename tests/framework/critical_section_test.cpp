/*
 * Checks that the lock can be re-entered by its holder and keeps other threads out.
 */
#include "framework/base/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CCriticalSection, IsRecursive) {
    CCriticalSection cs;
    cs.Lock();
    cs.Lock();  // a second entry by the holder must not deadlock
    cs.Unlock();
    cs.Unlock();
}

TEST(CCriticalSection, ExcludesOtherThreads) {
    CCriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CSingleLock guard(cs);
                // Re-enters on every pass; the outer guard is destroyed last. The counter is a
                // plain long, so overlapping increments could leave it below 160000.
                CSingleLock again(cs);
                ++counter;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8 * 20000);
}

}  // namespace
