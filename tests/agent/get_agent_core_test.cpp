#include <gtest/gtest.h>

#include "agent/agent_core.h"

namespace {

// A program of its own, so that this really is the process's first call:
// the core exists from it on, is the same object every time, and holds no
// key until one is added.
TEST(GetAgentCore, FirstCallGivesTheOneEmptyCore) {
    CAgentCore* core = GetAgentCore();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(GetAgentCore(), core);
    EXPECT_EQ(CountedTreeCount(core->m_ssh2Keys), 0);
}

}  // namespace
