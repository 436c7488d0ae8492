// The constraints of a constrained add: the reader on its own, then the
// core's type 25 on the stand-in key algorithms: the confirm constraint,
// re-adding a held key, unknown and repeated constraints refused whole,
// sign requests for a key that asks before use, and the query the channels
// ask before they answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/agent_core.h"
#include "agent/key_constraints.h"
#include "framework/base/memory.h"
#include "tests/agent/fake_agent_test.h"
#include "tests/agent/fake_key_algorithm.h"

namespace {

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The cursor covers just the constraint bytes, without the frame and key fields that come before
// them in a type 25 request.
bool Read(const Bytes& bytes, KeyConstraints* constraints) {
    return ReadKeyConstraints(WireCursor{bytes.data(), static_cast<int32_t>(bytes.size())}, constraints);
}

// --- The reader ------------------------------------------------------------

TEST(KeyConstraintsReader, NoBytesAreNoConstraints) {
    KeyConstraints c;
    // Both flags start out set, so a reader that merely left the record alone would fail here.
    c.confirm = true;  // overwritten: the result is the request's alone
    c.hasLifetime = true;
    ASSERT_TRUE(Read({}, &c));
    EXPECT_FALSE(c.confirm);
    EXPECT_FALSE(c.hasLifetime);
}

TEST(KeyConstraintsReader, ConfirmAndLifetimeInEitherOrder) {
    KeyConstraints c;
    ASSERT_TRUE(Read({2}, &c));
    EXPECT_TRUE(c.confirm);
    EXPECT_FALSE(c.hasLifetime);

    c = KeyConstraints();
    // Type 1 is followed by four big-endian bytes of seconds. Four different byte values make a
    // wrong byte order visible.
    ASSERT_TRUE(Read(Cat({{1}, U32(0x01020304)}), &c));
    EXPECT_FALSE(c.confirm);
    EXPECT_TRUE(c.hasLifetime);
    EXPECT_EQ(c.lifetimeSeconds, 0x01020304u);

    // The same pair both ways round: 01 0000003C 02, then 02 01 0000003C.
    for (const Bytes& both : {Cat({{1}, U32(60), {2}}), Cat({{2, 1}, U32(60)})}) {
        c = KeyConstraints();
        ASSERT_TRUE(Read(both, &c));
        EXPECT_TRUE(c.confirm);
        EXPECT_TRUE(c.hasLifetime);
        EXPECT_EQ(c.lifetimeSeconds, 60u);
    }
}

// Anything not known in full refuses, and the record keeps what it had.
TEST(KeyConstraintsReader, UnknownRepeatedOrCutShortRefuses) {
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"confirm twice", {2, 2}},
        {"lifetime twice", Cat({{1}, U32(1), {1}, U32(1)})},
        {"lifetime twice around confirm", Cat({{1}, U32(1), {2, 1}, U32(2)})},
        {"lifetime with no seconds", {1}},
        {"lifetime with three bytes", {1, 0, 0, 60}},
        {"type 0", {0}},
        {"type 3", {3}},
        {"type 4 after confirm", {2, 4}},
        {"type 254", {254}},
        {"extension with no name", {255}},
        {"extension with a name cut short", Cat({{255}, U32(10), B("abc")})},
        {"extension of an unknown name", Cat({{255}, Str(B("unknown@example.com"))})},
        {"extension of an unknown name after confirm", Cat({{2, 255}, Str(B("x@example.com")), U32(0)})},
        {"restrict-destination is not known", Cat({{255}, Str(B("restrict-destination-v00@openssh.com")), U32(0)})},
        {"confirm then junk", Cat({{2}, B("junk")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyConstraints record;
        // A mark for partial writes: in the "lifetime twice" case a reader that stored the seconds
        // as it went would leave 1 here instead of 77.
        record.lifetimeSeconds = 77;
        EXPECT_FALSE(Read(c.bytes, &record));
        EXPECT_FALSE(record.confirm);
        EXPECT_FALSE(record.hasLifetime);
        EXPECT_EQ(record.lifetimeSeconds, 77u);
    }
}

TEST(KeyConstraintsReader, ApplyWritesEveryConstrainedField) {
    UserKey key = {};
    KeyConstraints confirm;
    confirm.confirm = true;
    ApplyKeyConstraints(confirm, &key);
    EXPECT_TRUE(key.confirmUse);
    // Default constraints go onto the key that was just set to confirm, so false has to be written
    // too, not just true when asked for.
    ApplyKeyConstraints(KeyConstraints(), &key);
    EXPECT_FALSE(key.confirmUse) << "a plain add again drops the confirmation";
}

// --- Type 25 in the core -----------------------------------------------------

class ConstrainedAdd : public FakeAgentTest {
protected:
    // The core outlives the test. A keeper left switched on would let a later test's lifetime
    // constraint through where a refusal is expected.
    void TearDown() override {
        core->SetLifetimeKeeper(false);
        FakeAgentTest::TearDown();
    }

    // Answers a request in place: it is copied to the front of the space, and the reply is written
    // over it. The request must fit kAgentMaxStreamMessageLength, as the copy does not check. The
    // result is the reply alone, or empty when AnswerRequest gives zero or less. A caller that
    // passes buffer gets the whole space as it was left, which is how the tests see whether key
    // fields were wiped.
    Bytes Run(const Bytes& request, KeyUseApproval approval = kUseNotApproved, Bytes* buffer = nullptr) {
        Bytes space(kAgentMaxStreamMessageLength, 0xA5);
        std::copy(request.begin(), request.end(), space.begin());
        const int n = core->AnswerRequest(space.data(), static_cast<int>(space.size()), approval);
        if (buffer) *buffer = space;
        return n > 0 ? Bytes(space.begin(), space.begin() + n) : Bytes();
    }

    // The held record of the fake "ssh-rsa" key with this payload, or null.
    const UserKey* Held(const std::string& payload) {
        // The lock covers the walk only. The record is read by the caller after it is released,
        // which holds as long as no other thread changes the list and the key is not removed.
        CSingleLock lock(core->m_lock);
        const Bytes blob = FakePublicBlob("ssh-rsa", payload);
        for (int i = 0; const void* r = CountedTreeElementAt(core->m_ssh2Keys, i); ++i) {
            const UserKey* key = static_cast<const UserKey*>(r);
            int length = 0;
            // The key is recognised by its public blob, which the algorithm allocates anew on each
            // call; hence the release before either outcome.
            unsigned char* held = key->algorithm->publicBlob(key->keyData, &length);
            const bool same = Bytes(held, held + length) == blob;
            FreeMemory(held);
            if (same) return key;
        }
        return nullptr;
    }
};

// The body of a type 17 add: type name, the fake format's one key field, comment.
Bytes KeyFields(const std::string& payload, const std::string& comment) {
    return Cat({Str(B("ssh-rsa")), Str(B(payload)), Str(B(comment))});
}
// The constraints simply follow the comment, with no count or length of their own. Empty
// constraints make a type 25 request that asks for nothing more than type 17 does.
Bytes Add25(const std::string& payload, const std::string& comment, const Bytes& constraints) {
    return Frame(25, Cat({KeyFields(payload, comment), constraints}));
}
Bytes SignOf(const std::string& payload) {
    return Frame(13, Cat({Str(FakePublicBlob("ssh-rsa", payload)), Str(B("data")), U32(0)}));
}

TEST_F(ConstrainedAdd, ConfirmKeySignsOnlyWhenApproved) {
    Bytes buffer;
    ASSERT_EQ(Run(Add25("k", "asks", {2}), kUseNotApproved, &buffer), kSuccess);
    const Bytes request = Add25("k", "asks", {2});
    // The reply takes the first 5 bytes, length and type, so the check starts behind it and runs
    // to the end of the request.
    for (size_t i = 5; i < request.size(); ++i) ASSERT_EQ(buffer[i], 0) << "key fields not wiped at " << i;
    ASSERT_NE(Held("k"), nullptr);
    EXPECT_TRUE(Held("k")->confirmUse);
    EXPECT_EQ(IdentityList(), Cat({U32(1), Str(FakePublicBlob("ssh-rsa", "k")), Str(B("asks"))}));

    EXPECT_EQ(Run(SignOf("k")), kFailure) << "no channel uses it without asking";
    const Bytes signature = Run(SignOf("k"), kUseApproved);
    // 9 bytes are the frame length (4), the type (1) and the signature's own length field (4); a
    // real signature needs more. Byte 4 is the type, and 14 is the sign response.
    ASSERT_GT(signature.size(), 9u);
    EXPECT_EQ(signature[4], 14);

    // A key without the constraint needs no approval.
    ASSERT_EQ(Run(Add25("plain", "plain", {})), kSuccess);
    EXPECT_FALSE(Held("plain")->confirmUse);
    EXPECT_EQ(Run(SignOf("plain"))[4], 14);
}

TEST_F(ConstrainedAdd, ReAddReplacesCommentAndConstraintsOfTheHeldKey) {
    ASSERT_EQ(Run(Add25("k", "first", {2})), kSuccess);
    const UserKey* record = Held("k");
    ASSERT_NE(record, nullptr);

    // Type 17 again: no constraints now.
    ASSERT_EQ(Run(Frame(17, KeyFields("k", "second"))), kSuccess);
    EXPECT_EQ(Held("k"), record) << "the held record stays";
    EXPECT_FALSE(record->confirmUse);
    EXPECT_STREQ(record->comment, "second");
    EXPECT_EQ(Run(SignOf("k"))[4], 14);

    // Type 25 with confirm again.
    ASSERT_EQ(Run(Add25("k", "third", {2})), kSuccess);
    EXPECT_EQ(Held("k"), record);
    EXPECT_TRUE(record->confirmUse);
    EXPECT_STREQ(record->comment, "third");
    EXPECT_EQ(Run(SignOf("k")), kFailure);
    EXPECT_EQ(LiveFakeKeys(), 1) << "each new key's records were released";
}

// The hostile table: whatever cannot be read in full refuses the whole
// add; nothing is added, a held key keeps its comment and constraints, the
// new key's records are released and its fields wiped.
TEST_F(ConstrainedAdd, UnknownOrRepeatedConstraintsRefuseTheWholeAdd) {
    // One held key asks and one does not, so a refused add that altered the flag in either
    // direction would show.
    ASSERT_EQ(Run(Add25("held", "held with confirm", {2})), kSuccess);
    ASSERT_EQ(Run(Add25("plain", "held plain", {})), kSuccess);
    const Bytes before = IdentityList();
    // Several tails begin with a valid constraint and go wrong later. In the last one, the
    // string's length field 00 00 00 0F puts a 0 where the next type is due, and 0 is no known
    // type.
    const Bytes tails[] = {
        {2, 2},
        Cat({{1}, U32(5), {1}, U32(5)}),
        {3},
        {0},
        {2, 7},
        {1, 0},
        Cat({{255}, Str(B("unknown@example.com"))}),
        Cat({{255}, Str(B("restrict-destination-v00@openssh.com")), U32(0)}),
        Cat({{2}, Str(B("trailing string"))}),
    };
    for (const Bytes& tail : tails) {
        // A payload not held, one held with confirm and one held without. For "plain" with tail 02
        // 02, applying the first confirm before meeting the second would leave confirmUse true.
        for (const char* payload : {"new", "held", "plain"}) {
            SCOPED_TRACE(std::string(payload) + " with tail of " + std::to_string(tail.size()) + " bytes");
            Bytes buffer;
            const Bytes request = Add25(payload, "replacement", tail);
            EXPECT_EQ(Run(request, kUseNotApproved, &buffer), kFailure);
            // A refused add wipes the request just as a successful one does, since the key fields
            // were in it either way.
            for (size_t i = 5; i < request.size(); ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i << " not wiped";
            EXPECT_EQ(IdentityList(), before);
            EXPECT_TRUE(Held("held")->confirmUse);
            EXPECT_FALSE(Held("plain")->confirmUse);
            EXPECT_EQ(LiveFakeKeys(), 2);
        }
    }
}

TEST_F(ConstrainedAdd, LifetimeOnlyWhenSomeoneKeepsIt) {
    // Confirm comes along with the lifetime: a constraint the core can keep does not rescue one it
    // cannot.
    const Bytes request = Add25("k", "for a minute", Cat({{2, 1}, U32(60)}));
    EXPECT_EQ(Run(request), kFailure) << "no keeper: the key would outlive its lifetime";
    EXPECT_EQ(IdentityList(), U32(0));
    // The same bytes now succeed, which shows that the refusal came from the missing keeper and
    // not from the request's form.
    core->SetLifetimeKeeper(true);
    EXPECT_EQ(Run(request), kSuccess);
    EXPECT_TRUE(Held("k")->confirmUse);
}

TEST_F(ConstrainedAdd, ReAddThatWouldOverflowTheListChangesNothing) {
    // The blob is 4 + 7 + 4 + 1 = 16 bytes, and the reply's length and type take 5 of the maximum.
    // The list holds a count (4), the blob with its length (20) and the comment with its length,
    // so a comment of limit - 28 bytes fills it exactly.
    const int blob = static_cast<int>(FakePublicBlob("ssh-rsa", "k").size());
    const int limit = kAgentMaxStreamMessageLength - 5;
    const int comment = limit - 4 - (4 + blob + 4);  // exactly full
    ASSERT_EQ(Run(Add25("k", std::string(static_cast<size_t>(comment), 'c'), {})), kSuccess);
    const Bytes full = IdentityList();
    ASSERT_EQ(static_cast<int>(full.size()), limit);
    // One comment byte more overflows the list. The request itself still fits: it is 25 bytes plus
    // the comment plus one constraint byte, 6 short of the maximum, so the refusal comes from the
    // list's size.
    EXPECT_EQ(Run(Add25("k", std::string(static_cast<size_t>(comment + 1), 'd'), {2})), kFailure);
    EXPECT_EQ(IdentityList(), full);
    EXPECT_FALSE(Held("k")->confirmUse);
    EXPECT_EQ(LiveFakeKeys(), 1);
}

// --- The query before answering ------------------------------------------------

TEST_F(ConstrainedAdd, QueryNamesTheKeyOfASignRequestThatNeedsConfirmation) {
    // 4 + 1 + 6 = 11: the explicit length carries the zero and the bytes behind it into the
    // request, while the comment shown for the key reads "asks".
    ASSERT_EQ(Run(Add25("k", std::string("asks\0hidden", 11), {2})), kSuccess);
    ASSERT_EQ(Run(Add25("plain", "plain", {})), kSuccess);
    const Bytes sign = SignOf("k");
    KeyUseSubject subject;
    ASSERT_TRUE(core->RequestNeedsConfirmation(sign.data(), static_cast<int>(sign.size()), &subject));
    EXPECT_STREQ(subject.comment.GetString(), "asks");
    EXPECT_STREQ(subject.keyType.GetString(), "ssh-rsa");
    EXPECT_EQ(subject.fingerprint.Left(7), CString("SHA256:"));
    // "SHA256:" is 7 characters, and a 32-byte digest in unpadded Base64 is 43.
    EXPECT_EQ(subject.fingerprint.GetLength(), 50);
    // The subject is optional; a caller that wants just the yes or no passes null.
    EXPECT_TRUE(core->RequestNeedsConfirmation(sign.data(), static_cast<int>(sign.size()), nullptr));

    // Nothing else needs one: a key that does not ask, an unknown key, other
    // types, malformed or cut requests.
    const Bytes others[] = {
        SignOf("plain"),
        SignOf("unknown"),
        Frame(11, {}),
        Frame(18, Str(FakePublicBlob("ssh-rsa", "k"))),
        Frame(13, U32(1000)),
        Frame(3, {}),
    };
    // Type 18 names the very key that asks, so the request type has to count as well as the key.
    // U32(1000) announces a blob of 1000 bytes with none behind it.
    for (const Bytes& r : others) {
        EXPECT_FALSE(core->RequestNeedsConfirmation(r.data(), static_cast<int>(r.size()), &subject));
    }
    EXPECT_FALSE(core->RequestNeedsConfirmation(sign.data(), static_cast<int>(sign.size()) - 1, &subject))
        << "a request longer than the bytes given";
    // Four bytes are the length field alone, with no type to look at.
    EXPECT_FALSE(core->RequestNeedsConfirmation(sign.data(), 4, &subject));
    EXPECT_FALSE(core->RequestNeedsConfirmation(nullptr, 100, &subject));
}

TEST_F(ConstrainedAdd, AllKeysCanBeMadeToAsk) {
    // Type 17 carries no constraints, so neither key asks until the call below changes the records
    // already held.
    ASSERT_EQ(Run(Frame(17, KeyFields("a", "a"))), kSuccess);
    ASSERT_EQ(Run(Frame(17, KeyFields("b", "b"))), kSuccess);
    core->RequireConfirmationOfAllKeys();
    EXPECT_TRUE(Held("a")->confirmUse);
    EXPECT_TRUE(Held("b")->confirmUse);
    EXPECT_EQ(Run(SignOf("a")), kFailure);
    // The other key is checked through the query, so both the refusal and the question are seen to
    // follow the flag.
    const Bytes sign = SignOf("b");
    EXPECT_TRUE(core->RequestNeedsConfirmation(sign.data(), static_cast<int>(sign.size()), nullptr));
}

}  // namespace
