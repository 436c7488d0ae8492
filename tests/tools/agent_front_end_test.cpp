// The requests keyferry-agent answers before the agent core: lock and
// unlock, with the real core (holding no keys) behind them.
#include "agent_front_end.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_file_facts.h"
#include "wire_bytes.h"

namespace {

const Bytes kEmptySsh2List = {0, 0, 0, 5, 12, 0, 0, 0, 0};
const Bytes kEmptySsh1List = {0, 0, 0, 5, 2, 0, 0, 0, 0};

// The reply, and in *buffer what the whole 8 KB buffer holds afterwards.
Bytes Answer(CAgentFrontEnd& frontEnd, const Bytes& request, Bytes* buffer = nullptr) {
    Bytes space(8192, 0xCC);
    std::copy(request.begin(), request.end(), space.begin());
    int length = frontEnd.Answer(space.data(), int(space.size()));
    if (buffer) *buffer = space;
    if (length <= 0) return {};
    return Bytes(space.begin(), space.begin() + length);
}

TEST(AgentFrontEnd, MalformedLockRequestsAreRefusedAndLeaveItUnlocked) {
    CAgentFrontEnd frontEnd;
    Bytes trailing = Str("pw");
    trailing.push_back(0);
    const Bytes bodies[] = {{}, {0, 0, 0}, U32(3), U32(0xffffffff), trailing};
    for (const Bytes& body : bodies) {
        EXPECT_EQ(Answer(frontEnd, Frame(22, body)), kFailure);
        EXPECT_FALSE(frontEnd.IsLocked());
    }
    EXPECT_EQ(Answer(frontEnd, Frame(23, Str("pw"))), kFailure);  // nothing to unlock
    EXPECT_EQ(Answer(frontEnd, Frame(11, {})), kEmptySsh2List);
}

TEST(AgentFrontEnd, LockedAgentListsNothingAndRefusesAllButUnlock) {
    CAgentFrontEnd frontEnd;
    Bytes after;
    const Bytes lock = Frame(22, Str("secret words"));
    EXPECT_EQ(Answer(frontEnd, lock, &after), kSuccess);
    // The password does not stay in the buffer.
    for (size_t i = 5; i < lock.size(); ++i) EXPECT_EQ(after[i], 0) << i;
    EXPECT_TRUE(frontEnd.IsLocked());

    EXPECT_EQ(Answer(frontEnd, Frame(11, {})), kEmptySsh2List);
    EXPECT_EQ(Answer(frontEnd, Frame(1, {})), kEmptySsh1List);
    const unsigned char refused[] = {13, 17, 18, 19, 22, 25, 3, 7, 9, 42};
    for (unsigned char type : refused) {
        EXPECT_EQ(Answer(frontEnd, Frame(type, Str("secret words"))), kFailure) << int(type);
    }

    for (const std::string& wrong : {std::string(""), std::string("secret word"), std::string("secret words ")}) {
        EXPECT_EQ(Answer(frontEnd, Frame(23, Str(wrong))), kFailure);
        EXPECT_TRUE(frontEnd.IsLocked());
    }
    EXPECT_EQ(Answer(frontEnd, Frame(23, Str("secret words"))), kSuccess);
    EXPECT_FALSE(frontEnd.IsLocked());
    EXPECT_EQ(Answer(frontEnd, Frame(23, Str("secret words"))), kFailure);
    // Locked again with the empty password, which is a password like any other.
    EXPECT_EQ(Answer(frontEnd, Frame(22, Str(""))), kSuccess);
    EXPECT_EQ(Answer(frontEnd, Frame(23, Str(""))), kSuccess);
}

TEST(AgentFrontEnd, OtherRequestsReachTheCore) {
    CAgentFrontEnd frontEnd;
    EXPECT_EQ(Answer(frontEnd, Frame(11, {})), kEmptySsh2List);
    EXPECT_EQ(Answer(frontEnd, Frame(1, {})), kEmptySsh1List);
    EXPECT_EQ(Answer(frontEnd, Frame(42, {})), kFailure);
    // A declared length past the buffer is the core's to refuse.
    Bytes tooLong = U32(9000);
    tooLong.push_back(11);
    EXPECT_EQ(Answer(frontEnd, tooLong), kFailure);
    EXPECT_EQ(frontEnd.Tick(), -1);  // no lifetimes
}

TEST(KeyFileFacts, Sha256FingerprintAsOpenSshPrintsIt) {
    // The SHA-256 digest of nothing, unpadded Base64.
    EXPECT_STREQ(Sha256Fingerprint(nullptr, 0).GetString(), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_STREQ(Sha256Fingerprint(abc, 3).GetString(), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

}  // namespace
