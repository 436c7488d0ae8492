// Keys that ask before use, with real RSA keys made by OpenSSL: the
// confirmation's description of an SSH-2 and an SSH-1 key (fingerprints
// computed by OpenSSL), the SSH-1 constrained add (type 24) and its
// challenge, refused until approved.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <string>

#include "agent/agent_core.h"
#include "tests/support/rsa_test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

// Sends a request to the process-wide core and returns the reply, which overwrites the request in
// the same buffer. The request must fit kAgentMaxMessageLength, as the copy does not check. A
// reply has at least 5 bytes: length and type.
Bytes Answer(const Bytes& request, KeyUseApproval approval = kUseNotApproved) {
    Bytes buffer(kAgentMaxMessageLength, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    const int n = GetAgentCore()->AnswerRequest(buffer.data(), kAgentMaxMessageLength, approval);
    EXPECT_GE(n, 5);
    // A negative result cast to size_t would be a huge size; it becomes an empty reply instead.
    buffer.resize(size_t(n >= 0 ? n : 0));
    return buffer;
}

// "SHA256:" and the unpadded Base64 of the digest, as ssh-add -l prints it.
std::string OracleFingerprint(const Bytes& publicForm) {
    // 32 digest bytes encode to 44 characters, the last of them '=', so 43 are left.
    std::string text = OracleBase64Encode(OracleDigest("SHA256", publicForm));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

Bytes Ssh1Number(const BIGNUM* x) {
    Bytes out;
    AppendSsh1Integer(&out, x);
    return out;
}

// Here the exponent comes before the modulus; in Ssh1AddBody the modulus comes first.
Bytes Ssh1PublicForm(const OsslRsa& key) {
    return Cat({U32(uint32_t(BN_num_bits(key.n.get()))), Ssh1Number(key.e.get()), Ssh1Number(key.n.get())});
}

// Type 7's body (type 24 adds the constraints after it).
Bytes Ssh1AddBody(const OsslRsa& key, const std::string& comment) {
    Bytes body = U32(uint32_t(BN_num_bits(key.n.get())));
    for (const BIGNUM* x : {key.n.get(), key.e.get(), key.d.get(), key.iqmp.get(), key.p.get(), key.q.get()}) {
        const Bytes number = Ssh1Number(x);
        body.insert(body.end(), number.begin(), number.end());
    }
    return Cat({body, Str(comment)});
}

// The number is sent as it is, not encrypted under the key. That is enough here, because the tests
// look at the reply's type and size and not at its digest. It is followed by a 16-byte session id
// and the response type.
Bytes Challenge(const OsslRsa& key) {
    BnPtr challenge = BnFromWord(0x1234567);
    return Frame(3, Cat({Ssh1PublicForm(key), Ssh1Number(challenge.get()), Bytes(16, 0x42), U32(1)}));
}

class KeyUseConfirmation : public ::testing::Test {
protected:
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override {
        // The core outlives the test, so a keeper switched on by one test must not reach the next.
        GetAgentCore()->SetLifetimeKeeper(false);
        GetAgentCore()->RemoveAllKeys();
    }
};

TEST_F(KeyUseConfirmation, Ssh2KeyIsDescribedByCommentTypeAndFingerprint) {
    const OsslRsa& key = CachedRsa(1024);
    ASSERT_EQ(Answer(Frame(25, Cat({Str("ssh-rsa"), RsaAgentFields(key), Str("work key"), Bytes{2}}))), kSuccess);
    const Bytes sign = Frame(13, Cat({Str(RsaPublicBlob(key)), Str("data"), U32(2)}));
    KeyUseSubject subject;
    ASSERT_TRUE(GetAgentCore()->RequestNeedsConfirmation(sign.data(), int(sign.size()), &subject));
    EXPECT_EQ(std::string(subject.comment.GetString()), "work key");
    EXPECT_EQ(std::string(subject.keyType.GetString()), "ssh-rsa");
    EXPECT_EQ(std::string(subject.fingerprint.GetString()), OracleFingerprint(RsaPublicBlob(key)));

    // One request sent twice: the refusal leaves the key in place and usable, and the approval
    // counts for the call it is passed to.
    EXPECT_EQ(Answer(sign), kFailure);
    const Bytes reply = Answer(sign, kUseApproved);
    ASSERT_GT(reply.size(), 9u);
    EXPECT_EQ(reply[4], 14);
}

// An SSH-1 key goes through refusal, approval and a second add, with the same challenge bytes each
// time, so that the replies differ by the key's state and the approval alone.
TEST_F(KeyUseConfirmation, Ssh1ConstrainedAddAsksBeforeEachChallenge) {
    const OsslRsa& key = CachedRsa(1024, 1);
    ASSERT_EQ(Answer(Frame(24, Cat({Ssh1AddBody(key, "old key"), Bytes{2}}))), kSuccess);
    const Bytes challenge = Challenge(key);
    KeyUseSubject subject;
    ASSERT_TRUE(GetAgentCore()->RequestNeedsConfirmation(challenge.data(), int(challenge.size()), &subject));
    EXPECT_EQ(std::string(subject.comment.GetString()), "old key");
    EXPECT_EQ(std::string(subject.keyType.GetString()), "ssh1");
    // SSH-1 keys: SHA-256 of the modulus and the exponent, each as
    // big-endian bytes, as OpenSSH fingerprinted them.
    EXPECT_EQ(std::string(subject.fingerprint.GetString()),
              OracleFingerprint(Cat({BnBytes(key.n.get()), BnBytes(key.e.get())})));

    EXPECT_EQ(Answer(challenge), kFailure);
    const Bytes reply = Answer(challenge, kUseApproved);
    // 4 bytes of length, 1 of type and a 16-byte MD5 digest make 21.
    ASSERT_EQ(reply.size(), 21u);
    EXPECT_EQ(reply[4], 4);

    // Added again with type 7: the comment changes, the question goes.
    ASSERT_EQ(Answer(Frame(7, Ssh1AddBody(key, "renamed"))), kSuccess);
    EXPECT_FALSE(GetAgentCore()->RequestNeedsConfirmation(challenge.data(), int(challenge.size()), nullptr));
    // Sent without approval: the second add carried no constraints, so the challenge is now
    // answered at once.
    EXPECT_EQ(Answer(challenge).size(), 21u);
    const Bytes list = Answer(Frame(1, {}));
    ASSERT_GT(list.size(), 9u);
    // The comment is the last field of the list, so its 7 characters end the reply. The count sits
    // in bytes 5 to 8, and byte 8 is its low byte: 1, not 2, after two adds of one key.
    EXPECT_EQ(std::string(list.end() - 7, list.end()), "renamed");
    EXPECT_EQ(list[8], 1) << "held once";
}

TEST_F(KeyUseConfirmation, Ssh1ConstrainedAddRefusesLifetimeAndUnknownConstraints) {
    const OsslRsa& key = CachedRsa(1024, 1);
    // With the keeper on, the refusal of the lifetime tail below cannot be put down to a missing
    // keeper.
    GetAgentCore()->SetLifetimeKeeper(true);  // kept for SSH-2 keys only
    const Bytes tails[] = {Cat({Bytes{1}, U32(60)}), Bytes{3}, Bytes{2, 2}, Cat({Bytes{255}, Str("x@example.com")})};
    for (const Bytes& tail : tails) {
        EXPECT_EQ(Answer(Frame(24, Cat({Ssh1AddBody(key, "refused"), tail}))), kFailure);
        // The empty SSH-1 list: length 5, type 2 and a count of zero. Asking after each refusal
        // shows that no tail left a key behind.
        EXPECT_EQ(Answer(Frame(1, {})), Bytes({0, 0, 0, 5, 2, 0, 0, 0, 0}));
    }
}

TEST_F(KeyUseConfirmation, AllKeysIncludingSsh1CanBeMadeToAsk) {
    const OsslRsa& key = CachedRsa(1024, 1);
    // Type 7 has no room for constraints, so the key starts without the question; the query before
    // the call confirms that, and the change after it is the call's doing.
    ASSERT_EQ(Answer(Frame(7, Ssh1AddBody(key, "from a file"))), kSuccess);
    const Bytes challenge = Challenge(key);
    EXPECT_FALSE(GetAgentCore()->RequestNeedsConfirmation(challenge.data(), int(challenge.size()), nullptr));
    GetAgentCore()->RequireConfirmationOfAllKeys();
    EXPECT_TRUE(GetAgentCore()->RequestNeedsConfirmation(challenge.data(), int(challenge.size()), nullptr));
    EXPECT_EQ(Answer(challenge), kFailure);
}

}  // namespace
