// The flags word of a sign request reaches the key algorithm as a digest
// choice: read when four bytes follow the data, no flags otherwise; bit 2
// asks for SHA-256 (first), bit 4 for SHA-512, any other bits for nothing;
// an algorithm with one signature form signs as before.
#include <gtest/gtest.h>

#include <vector>

#include "agent/agent_core.h"
#include "tests/agent/fake_agent_test.h"
#include "tests/agent/fake_key_algorithm.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "agent/user_key.h"

namespace {

class SignFlags : public FakeAgentTest {
protected:
    void SetUp() override {
        FakeAgentTest::SetUp();
        for (const KeyAlgorithm* a : {&kFakeRsa, &kFakeDss}) Insert(a, "signer", "comment");
    }
    Bytes Answer(const Bytes& request) {
        Bytes buffer(kAgentMaxMessageLength, 0);
        std::copy(request.begin(), request.end(), buffer.begin());
        int n = core->AnswerRequest(buffer.data(), kAgentMaxMessageLength);
        EXPECT_GT(n, 0);
        buffer.resize(size_t(n > 0 ? n : 0));
        return buffer;
    }
};

Bytes SignatureReply(const Bytes& data) {
    Bytes signature = FakeSignature(data, "signer");
    uint32_t s = static_cast<uint32_t>(signature.size());
    return Cat({U32(s + 5), Bytes{14}, U32(s), signature});
}

TEST_F(SignFlags, WholeFlagsWordIsPassedOnPartialOneIsNoFlags) {
    const Bytes blob = FakePublicBlob("ssh-rsa", "signer");
    const Bytes data = {'d', 'a', 't', 'a'};
    struct Case {
        Bytes trailer;
        SignatureHash hash;
    } cases[] = {
        {{}, kDefaultHash},
        {{0x00}, kDefaultHash},
        {{0x00, 0x00, 0x04}, kDefaultHash},  // three bytes: not a flags word
        {U32(2), kSha256Hash},
        {U32(4), kSha512Hash},
        {U32(6), kSha256Hash},
        {U32(0xffffffffu), kSha256Hash},
        {U32(1), kDefaultHash},
        {U32(8), kDefaultHash},
        {U32(0xfffffff9u), kDefaultHash},  // every bit but the two SHA-2 ones
        {Cat({U32(4), Bytes{9, 9, 9}}), kSha512Hash},  // bytes after the flags are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.trailer));
        int before = FakeRsaSignCalls();
        EXPECT_EQ(Answer(Frame(13, Cat({Str(blob), Str(data), c.trailer}))), SignatureReply(data));
        EXPECT_EQ(FakeRsaSignCalls(), before + 1);
        EXPECT_EQ(LastSignHash(), c.hash);
    }
}

TEST_F(SignFlags, AlgorithmWithOneSignatureFormSignsAsBefore) {
    const Bytes blob = FakePublicBlob("ssh-dss", "signer");
    const Bytes data = {'x'};
    int before = FakeRsaSignCalls();
    for (uint32_t flags : {0u, 2u, 4u}) {
        EXPECT_EQ(Answer(Frame(13, Cat({Str(blob), Str(data), U32(flags)}))), SignatureReply(data));
    }
    EXPECT_EQ(FakeRsaSignCalls(), before);
}

TEST_F(SignFlags, MalformedRequestNeverReachesTheAlgorithm) {
    const Bytes blob = FakePublicBlob("ssh-rsa", "signer");
    Bytes full = Frame(13, Cat({Str(blob), Str(Bytes{1, 2, 3}), U32(2)}));
    int before = FakeRsaSignCalls();
    // Every cut inside the blob or the data string fails; only the flags
    // word may be missing.
    const size_t dataEnd = full.size() - 4;
    for (size_t cut = 5; cut < dataEnd; ++cut) {
        Bytes request(full.begin(), full.begin() + cut);
        uint32_t l = static_cast<uint32_t>(cut - 4);
        request[0] = static_cast<unsigned char>(l >> 24);
        request[1] = static_cast<unsigned char>(l >> 16);
        request[2] = static_cast<unsigned char>(l >> 8);
        request[3] = static_cast<unsigned char>(l);
        EXPECT_EQ(Answer(request), kFailure) << cut;
    }
    EXPECT_EQ(FakeRsaSignCalls(), before);
}

}  // namespace
