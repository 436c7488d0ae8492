// The fixture of the agent tests that run on the stand-in key algorithms:
// the process-wide agent with the fake algorithm list, empty lists at the
// start and at the end of every test, and no fake key left alive.
#ifndef KEYFERRY_TESTS_AGENT_FAKE_AGENT_TEST_H
#define KEYFERRY_TESTS_AGENT_FAKE_AGENT_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_core.h"
#include "tests/agent/fake_key_algorithm.h"

class FakeAgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds key to the SSH-2 list under the lock; expects it not to be held.
    UserKey* Insert(UserKey* key);
    UserKey* Insert(const KeyAlgorithm* algorithm, const std::string& payload, const std::string& comment);

    // The SSH-2 identity list body, built under the lock.
    Bytes IdentityList();

    CAgentCore* core = nullptr;
};

#endif
