// The requests keyferry-agent answers before the agent core: lock and
// unlock, keys with a lifetime, with the real core behind them (holding no
// keys between tests).
#include "tools/keyferry-agent/agent_front_end.h"

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_connection.h"
#include "pubkey/ed25519.h"
#include "tools/keyferry-agent/agent_socket_server.h"
#include "tests/support/hex.h"
#include "tools/keyferry-agent/key_file_facts.h"
#include "tests/support/key_vectors.h"
#include "tests/support/wire_bytes.h"

namespace {

const Bytes kEmptySsh2List = {0, 0, 0, 5, 12, 0, 0, 0, 0};
const Bytes kEmptySsh1List = {0, 0, 0, 5, 2, 0, 0, 0, 0};

// The reply, and in *buffer what the whole 8 KB buffer holds afterwards.
// A request the front end puts off is asked again once its wait is over,
// as the socket server does; *waits gets every wait asked for.
Bytes Answer(CAgentFrontEnd& frontEnd, const Bytes& request, Bytes* buffer = nullptr,
             std::vector<int>* waits = nullptr) {
    Bytes space(8192, 0xCC);
    std::copy(request.begin(), request.end(), space.begin());
    int wait = -1, length;
    for (;;) {
        length = frontEnd.Answer(space.data(), int(space.size()), &wait);
        EXPECT_GE(wait, 0);
        if (waits && wait > 0) waits->push_back(length == kAgentAnswerLater ? -wait : wait);
        if (length != kAgentAnswerLater) break;
        EXPECT_TRUE(std::equal(request.begin(), request.end(), space.begin())) << "a put-off request was changed";
        usleep(useconds_t(wait) * 1000);
    }
    if (buffer) *buffer = space;
    if (length <= 0) return {};
    return Bytes(space.begin(), space.begin() + length);
}

Bytes MpintHex(std::string hex) {
    if (hex.size() % 2) hex.insert(hex.begin(), '0');
    return Mpint(FromHex(hex));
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

// A client binds its connection to its session while the agent is locked
// too (ssh does so before it asks for anything), and asks which extensions
// there are; the binding stays the connection's after the unlock.
TEST(AgentFrontEnd, LockedAgentTakesSessionBindsAndQueries) {
    CAgentFrontEnd frontEnd;
    CAgentConnection connection;
    auto answer = [&](const Bytes& request) {
        Bytes space(8192, 0);
        std::copy(request.begin(), request.end(), space.begin());
        AgentAnswerCall call;
        call.connection = 1;
        call.agentConnection = &connection;
        const int length = frontEnd.Answer(space.data(), int(space.size()), &call);
        return length > 0 ? Bytes(space.begin(), space.begin() + length) : Bytes();
    };
    unsigned char seed[32], point[32], signature[64];
    memset(seed, 0x5a, sizeof seed);
    Ed25519PublicFromSeed(point, seed);
    const Bytes sessionId(32, 0x42);
    Ed25519Sign(signature, seed, point, sessionId.data(), sessionId.size());
    const Bytes bind = Frame(27, Cat({Str("session-bind@openssh.com"),
                                      Str(Cat({Str("ssh-ed25519"), Str(Bytes(point, point + 32))})), Str(sessionId),
                                      Str(Cat({Str("ssh-ed25519"), Str(Bytes(signature, signature + 64))})), {0}}));

    ASSERT_EQ(answer(Frame(22, Str("pw"))), kSuccess);
    EXPECT_EQ(answer(bind), kSuccess);
    EXPECT_EQ(connection.BindingCount(), 1);
    const Bytes query = answer(Frame(27, Str("query")));
    ASSERT_GE(query.size(), 5u);
    EXPECT_EQ(query[4], 29);
    EXPECT_EQ(answer(Frame(11, {})), kEmptySsh2List);
    EXPECT_EQ(answer(Frame(13, Str("x"))), kFailure);
    ASSERT_EQ(answer(Frame(23, Str("pw"))), kSuccess);
    EXPECT_EQ(connection.BindingCount(), 1);
    // Bound for authentication: nothing binds after it, locked or not.
    EXPECT_EQ(answer(bind), Bytes({0, 0, 0, 1, 28}));
}

// A key that asks before use and may go to one host only: a use its
// destinations refuse is refused without asking (no prompt, no notice of
// one that could not be shown); a use they allow is asked about.
TEST(AgentFrontEnd, UseRefusedByDestinationsIsNotAskedAbout) {
    const char* saved = getenv("SSH_ASKPASS");
    const std::string savedText = saved ? saved : "";
    unsetenv("SSH_ASKPASS");  // any question asked is refused, with a notice
    CAgentFrontEnd frontEnd;
    std::vector<std::string> notices;
    frontEnd.SetNoticeFunction(
        [](void* context, const char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
        &notices);
    CAgentConnection connection;
    auto answer = [&](const Bytes& request) {
        Bytes space(8192, 0);
        std::copy(request.begin(), request.end(), space.begin());
        AgentAnswerCall call;
        call.connection = 7;
        call.agentConnection = &connection;
        const int length = frontEnd.Answer(space.data(), int(space.size()), &call);
        return length > 0 ? Bytes(space.begin(), space.begin() + length) : Bytes();
    };
    unsigned char userSeed[32], userPoint[32], hostSeed[32], hostPoint[32], signature[64];
    memset(userSeed, 0x21, sizeof userSeed);
    memset(hostSeed, 0x22, sizeof hostSeed);
    Ed25519PublicFromSeed(userPoint, userSeed);
    Ed25519PublicFromSeed(hostPoint, hostSeed);
    const Bytes userBlob = Cat({Str("ssh-ed25519"), Str(Bytes(userPoint, userPoint + 32))});
    const Bytes hostBlob = Cat({Str("ssh-ed25519"), Str(Bytes(hostPoint, hostPoint + 32))});
    Bytes both(64);
    memcpy(both.data(), userSeed, 32);
    memcpy(both.data() + 32, userPoint, 32);
    const Bytes toHost = Str(Cat({Str(""), Str("host1"), Str(""), Str(hostBlob), {0}}));
    const Bytes rule = Str(Cat({Str(Cat({Str(""), Str(""), Str("")})), toHost, Str("")}));
    const Bytes add = Frame(25, Cat({Str("ssh-ed25519"), Str(Bytes(userPoint, userPoint + 32)), Str(both),
                                     Str("asking key"), {2, 255}, Str("restrict-destination-v00@openssh.com"),
                                     Str(rule)}));
    ASSERT_EQ(answer(add), kSuccess);

    // Unbound: refused without a question.
    EXPECT_EQ(answer(Frame(13, Cat({Str(userBlob), Str("a file"), U32(0)}))), kFailure);
    EXPECT_TRUE(notices.empty()) << notices[0];

    // Bound to host1, the login's signature is asked about (and, with no
    // SSH_ASKPASS, refused with a notice).
    const Bytes sessionId(32, 0x77);
    Ed25519Sign(signature, hostSeed, hostPoint, sessionId.data(), sessionId.size());
    ASSERT_EQ(answer(Frame(27, Cat({Str("session-bind@openssh.com"), Str(hostBlob), Str(sessionId),
                                    Str(Cat({Str("ssh-ed25519"), Str(Bytes(signature, signature + 64))})), {0}}))),
              kSuccess);
    const Bytes login = Cat({Str(sessionId), {50}, Str("u"), Str("ssh-connection"),
                             Str("publickey-hostbound-v00@openssh.com"), {1}, Str("ssh-ed25519"), Str(userBlob),
                             Str(hostBlob)});
    EXPECT_EQ(answer(Frame(13, Cat({Str(userBlob), Str(login), U32(0)}))), kFailure);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("asking key"), std::string::npos) << notices[0];
    EXPECT_EQ(answer(Frame(19, {})), kSuccess);  // nothing left for the other tests
    if (saved) setenv("SSH_ASKPASS", savedText.c_str(), 1);
}

TEST(AgentFrontEnd, WrongUnlocksWaitLongerEachTimeAndNoUnlockIsTriedMeanwhile) {
    CAgentFrontEnd frontEnd;
    ASSERT_EQ(Answer(frontEnd, Frame(22, Str("pw"))), kSuccess);
    std::vector<int> waits;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer(frontEnd, Frame(23, Str("wrong")), nullptr, &waits), kFailure);
    // Each failure's reply waits 100 ms more than the one before; the next
    // try was put off (negative) until then.
    ASSERT_EQ(waits.size(), 5u);
    EXPECT_EQ(waits[0], 100);
    EXPECT_LT(waits[1], 0);
    EXPECT_GE(waits[1], -100);
    EXPECT_EQ(waits[2], 200);
    EXPECT_LT(waits[3], 0);
    EXPECT_EQ(waits[4], 300);
    // Even the right password is not tried before the wait is over, and the
    // agent stays locked meanwhile; other requests are answered at once.
    Bytes space(8192, 0xCC);
    const Bytes right = Frame(23, Str("pw"));
    std::copy(right.begin(), right.end(), space.begin());
    int wait = 0;
    EXPECT_EQ(frontEnd.Answer(space.data(), int(space.size()), &wait), kAgentAnswerLater);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 300);
    EXPECT_TRUE(std::equal(right.begin(), right.end(), space.begin()));
    EXPECT_TRUE(frontEnd.IsLocked());
    waits.clear();
    EXPECT_EQ(Answer(frontEnd, Frame(11, {}), nullptr, &waits), kEmptySsh2List);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(Answer(frontEnd, right), kSuccess);
    EXPECT_FALSE(frontEnd.IsLocked());
}

TEST(AgentFrontEnd, KeyPastItsLifetimeSignsNothingEvenBeforeTheNextTick) {
    const RsaVector& v = kRsaVectors[0];
    const Bytes blob = Cat({Str("ssh-rsa"), MpintHex(v.e), MpintHex(v.n)});
    const Bytes fields = Cat({Str("ssh-rsa"), MpintHex(v.n), MpintHex(v.e), MpintHex(v.d), MpintHex(v.iqmp),
                              MpintHex(v.p), MpintHex(v.q), Str("for one second")});
    const Bytes sign = Frame(13, Cat({Str(blob), Str("data"), U32(0)}));
    CAgentFrontEnd frontEnd;
    ASSERT_EQ(Answer(frontEnd, Frame(25, Cat({fields, {1}, U32(1)}))), kSuccess);
    const Bytes signature = Answer(frontEnd, sign);
    ASSERT_GT(signature.size(), 5u);
    EXPECT_EQ(signature[4], 14);
    // The lifetime runs out while nothing calls Tick (as while a client's
    // requests are read in one go): the next request still finds it over.
    sleep(2);
    EXPECT_EQ(Answer(frontEnd, sign), kFailure);
    EXPECT_EQ(Answer(frontEnd, Frame(11, {})), kEmptySsh2List);
    EXPECT_EQ(frontEnd.Tick(), -1);
    Answer(frontEnd, Frame(19, {}));  // nothing left for the other tests either way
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

}  // namespace
