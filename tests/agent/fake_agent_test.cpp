/*
 * Runs each test on the process-wide core with the fake algorithm list in place, emptying the core
 * before and after so that no key passes from one test to the next.
 */
#include "tests/agent/fake_agent_test.h"

#include "agent/key_algorithms.h"
#include "framework/base/memory.h"

void FakeAgentTest::SetUp() {
    SetKeyAlgorithmListForTesting(kFakeAlgorithmList);
    core = GetAgentCore();
    core->RemoveAllKeys();
}

void FakeAgentTest::TearDown() {
    // The fake keys go first, while the fake list is still set; the live count is checked last.
    core->RemoveAllKeys();
    SetKeyAlgorithmListForTesting(nullptr);
    EXPECT_EQ(LiveFakeKeys(), 0);
}

UserKey* FakeAgentTest::Insert(UserKey* key) {
    CSingleLock lock(core->m_lock);
    EXPECT_EQ(CountedTreeAdd(core->m_ssh2Keys, key), key);
    return key;
}

UserKey* FakeAgentTest::Insert(const KeyAlgorithm* algorithm, const std::string& payload,
                               const std::string& comment) {
    return Insert(MakeFakeKey(algorithm, payload, comment));
}

Bytes FakeAgentTest::IdentityList() {
    CSingleLock lock(core->m_lock);
    int length = -1;
    unsigned char* list = core->BuildSsh2IdentityList(&length);
    Bytes out(list, list + length);
    FreeMemory(list);
    return out;
}
