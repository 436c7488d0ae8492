#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent_core.h"

namespace {

// A program of its own, so that these really are the process's first calls.
TEST(GetAgentCore, ConcurrentFirstCallsGiveOneObject) {
    const int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<CAgentCore*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[static_cast<size_t>(i)] = GetAgentCore();
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    for (CAgentCore* c : seen) {
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c, seen[0]);
    }
    EXPECT_EQ(GetAgentCore(), seen[0]);
    EXPECT_EQ(CountedTreeCount(seen[0]->m_ssh2Keys), 0);
}

}  // namespace
