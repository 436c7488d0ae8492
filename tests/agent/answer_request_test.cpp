#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "tests/agent/fake_agent_test.h"
#include "tests/agent/fake_key_algorithm.h"
#include "agent/key_algorithms.h"
#include "framework/base/byte_order.h"
#include "framework/base/memory.h"
#include "agent/user_key.h"

namespace {

// Must differ from zero: the wipe tests tell cleared bytes (0) from bytes that were never touched
// by this value.
constexpr unsigned char kFill = 0xA5;

struct Outcome {
    // Size of the reply in bytes, its length field included. It is -1, with the buffer left as it
    // was, when the buffer is null or the capacity is below five.
    int result;
    Bytes reply;   // the first result bytes of the buffer
    Bytes buffer;  // the whole buffer afterwards
};

// The lists as a client sees them, and the records behind them.
struct State {
    Bytes identities;
    // Compared by address, so a key swapped for another record with the same blob and comment
    // still shows up as a change, which identities alone would miss.
    std::vector<void*> records;
    bool operator==(const State& o) const { return identities == o.identities && records == o.records; }
};

class AgentRequest : public FakeAgentTest {
protected:
    State Snapshot() {
        // The lock covers both reads, so the identity bytes and the record addresses describe the
        // same moment.
        CSingleLock lock(core->m_lock);
        State s;
        s.identities = IdentityList();
        // Walks by position until the lookup gives null, which it does for the first index past
        // the last element, so no count is needed.
        for (int i = 0; void* r = CountedTreeElementAt(core->m_ssh2Keys, i); ++i) s.records.push_back(r);
        return s;
    }

    // Answers request in a heap block of exactly capacity bytes (so the
    // sanitizer build sees any access outside it); the request is cut at
    // capacity, the rest of the block is filled with kFill.
    Outcome Run(const Bytes& request, int capacity = kAgentMaxMessageLength) {
        Bytes buffer(static_cast<size_t>(capacity), kFill);
        // Copying the smaller of the two sizes lets a test pass a request longer than capacity;
        // the cut-off tail then exists nowhere in the block.
        std::copy_n(request.begin(), std::min(request.size(), buffer.size()), buffer.begin());
        return Finish(core->AnswerRequest(buffer.data(), capacity), buffer);
    }

    // As Run, but inside a larger block: the full request is present even
    // past capacity, and guard bytes around the region must stay untouched.
    Outcome RunGuarded(const Bytes& request, int capacity) {
        const size_t kGuard = 64;
        // The inner part must hold the longer of the two. With a 42-byte request and capacity 41
        // it is 42 bytes, and the last request byte lies just past what AnswerRequest was told it
        // may use.
        size_t inner = std::max(static_cast<size_t>(capacity), request.size());
        Bytes block(kGuard + inner + kGuard, kFill);
        std::copy(request.begin(), request.end(), block.begin() + kGuard);
        int result = core->AnswerRequest(block.data() + kGuard, capacity);
        for (size_t i = 0; i < kGuard; ++i) EXPECT_EQ(block[i], kFill) << "guard before, byte " << i;
        for (size_t i = kGuard + static_cast<size_t>(capacity); i < block.size(); ++i) {
            size_t at = i - kGuard;
            // Past capacity a byte is either the uncut rest of the request or filler, so the
            // expected value depends on which of the two was put there.
            unsigned char original = at < request.size() ? request[at] : kFill;
            EXPECT_EQ(block[i], original) << "byte " << at << " past capacity changed";
        }
        Bytes region(block.begin() + kGuard, block.begin() + kGuard + capacity);
        return Finish(result, region);
    }

    static Outcome Finish(int result, const Bytes& buffer) {
        Outcome o{result, {}, buffer};
        // For -1, or for a result larger than the buffer, reply stays empty. The comparison in the
        // test then fails in the ordinary way instead of reading outside the buffer.
        if (result > 0 && static_cast<size_t>(result) <= buffer.size()) o.reply.assign(buffer.begin(), buffer.begin() + result);
        return o;
    }

    static void ExpectFailure(const Outcome& o) {
        // A refusal is itself a complete five-byte message, hence 5 and not -1; this is also why a
        // capacity of five is the least that can be answered.
        EXPECT_EQ(o.result, 5);
        EXPECT_EQ(o.reply, kFailure);
    }

};

// Replaces only the four length bytes, so the body stays as long as it was and may disagree with
// the header. The request is taken by value, which leaves the caller's copy intact; it must hold
// at least four bytes.
Bytes SetLength(Bytes request, uint32_t length) {
    Bytes field = U32(length);
    std::copy(field.begin(), field.end(), request.begin());
    return request;
}

Bytes SignRequest(const Bytes& blob, const Bytes& data) { return Frame(13, Cat({Str(blob), Str(data)})); }
// Name, key fields and comment travel as three length-prefixed strings. The parameters are
// std::string so that a comment can carry a zero byte.
Bytes AddRequest(const std::string& name, const std::string& payload, const std::string& comment) {
    return Frame(17, Cat({Str(name), Str(payload), Str(comment)}));
}
Bytes RemoveRequest(const Bytes& blob) { return Frame(18, Str(blob)); }
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// --- Framing ---------------------------------------------------------------

TEST_F(AgentRequest, ZeroLengthFails) {
    // A key is held so that a zero length wrongly taken as list (11) or remove all (19) would
    // show, in the reply or in the snapshot. In the third call the type position holds kFill,
    // because only four bytes are given for a five-byte buffer.
    Insert(&kFakeRsa, "k", "c");
    State before = Snapshot();
    ExpectFailure(Run({0, 0, 0, 0, 11}));
    ExpectFailure(Run({0, 0, 0, 0, 19}));
    ExpectFailure(Run({0, 0, 0, 0}, 5));
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(AgentRequest, CapacityBelowFiveWritesNothing) {
    const Bytes request = {0, 0, 0, 1, 11};
    for (int capacity = 0; capacity < 5; ++capacity) {
        // The buffer is exactly capacity bytes long, so at capacity 4 even reading the type byte
        // would leave the block.
        Bytes buffer(request.begin(), request.begin() + capacity);
        Bytes copy = buffer;
        EXPECT_EQ(core->AnswerRequest(capacity ? buffer.data() : nullptr, capacity), -1);
        EXPECT_EQ(buffer, copy);
    }
    EXPECT_EQ(core->AnswerRequest(nullptr, 8192), -1);
}

TEST_F(AgentRequest, EmptySsh2ListReply) {
    Outcome o = Run(Frame(11, {}));
    EXPECT_EQ(o.result, 9);
    EXPECT_EQ(o.reply, Bytes({0, 0, 0, 5, 0x0C, 0, 0, 0, 0}));
}

// The rsa key goes in first but is listed second, and a comment is listed only up to its first
// zero byte. The length field counts the type byte and the body, body + 1, while the result also
// counts the length field, body + 5.
TEST_F(AgentRequest, IdentityListReplyBytes) {
    Insert(&kFakeRsa, "rsa-one", "first");
    Insert(&kFakeDss, "dss-one", std::string("second\0hidden", 13));
    Bytes body = Cat({U32(2), Str(FakePublicBlob("ssh-dss", "dss-one")), Str(B("second")),
                      Str(FakePublicBlob("ssh-rsa", "rsa-one")), Str(B("first"))});
    Bytes expected = Cat({U32(static_cast<uint32_t>(body.size() + 1)), Bytes{12}, body});
    Outcome o = Run(Frame(11, {}));
    EXPECT_EQ(o.result, static_cast<int>(body.size() + 5));
    EXPECT_EQ(o.reply, expected);
    // The body of a list request is not read.
    EXPECT_EQ(Run(Frame(11, B("ignored bytes"))).reply, expected);
}

TEST_F(AgentRequest, UnhandledTypesFailAndChangeNothing) {
    Insert(&kFakeRsa, "k1", "c1");
    Insert(&kFakeDss, "k2", "c2");
    State before = Snapshot();
    std::vector<int> types = {0, 2, 4, 5, 6, 10, 12, 14, 15, 16};
    for (int t = 20; t <= 255; ++t) {
        if (t != 24 && t != 25) types.push_back(t);  // the constrained adds
    }
    const Bytes bodies[] = {{}, Str(FakePublicBlob("ssh-rsa", "k1")), Cat({Str(B("ssh-rsa")), Str(B("new")), Str(B("c"))})};
    for (int type : types) {
        for (const Bytes& body : bodies) {
            Outcome o = Run(Frame(static_cast<unsigned char>(type), body));
            EXPECT_EQ(o.reply, kFailure) << "type " << type;
            EXPECT_EQ(o.result, 5);
        }
    }
    EXPECT_EQ(Snapshot(), before);
}

// --- Sign (13) -------------------------------------------------------------

TEST_F(AgentRequest, SignReplyBytes) {
    // This dss key sorts ahead of the signer, so taking the first key in the list would give the
    // wrong signature.
    Insert(&kFakeDss, "other", "x");
    Insert(&kFakeRsa, "signer", "y");
    const Bytes blob = FakePublicBlob("ssh-rsa", "signer");
    for (const Bytes& data : {Bytes{}, B("session id and request"), Bytes(300, 0x00)}) {
        Bytes signature = FakeSignature(data, "signer");
        uint32_t s = static_cast<uint32_t>(signature.size());
        // With a signature of s bytes the length field is 1 + 4 + s = s + 5, for the type byte,
        // the inner length and the signature. The whole reply is four bytes more, s + 9.
        Bytes expected = Cat({U32(s + 5), Bytes{14}, U32(s), signature});
        Outcome plain = Run(SignRequest(blob, data));
        EXPECT_EQ(plain.result, static_cast<int>(s + 9));
        EXPECT_EQ(plain.reply, expected);
        // A trailing flags word is ignored.
        for (uint32_t flags : {0u, 2u, 0xffffffffu}) {
            EXPECT_EQ(Run(Frame(13, Cat({Str(blob), Str(data), U32(flags)}))).reply, expected) << flags;
        }
    }
}

TEST_F(AgentRequest, SignFindsEachKeyAmongMany) {
    // Sixty keys make a tree several levels deep, and alternating the algorithm spreads
    // neighbouring numbers over both name groups. The expected signature is computed from the
    // payload, which ties each reply to its own key.
    for (int i = 0; i < 60; ++i) Insert(i % 2 ? &kFakeRsa : &kFakeDss, "key" + std::to_string(i), "c");
    for (int i = 0; i < 60; ++i) {
        std::string payload = "key" + std::to_string(i);
        Bytes signature = FakeSignature(B("data"), payload);
        uint32_t s = static_cast<uint32_t>(signature.size());
        Outcome o = Run(SignRequest(FakePublicBlob(i % 2 ? "ssh-rsa" : "ssh-dss", payload), B("data")));
        EXPECT_EQ(o.reply, Cat({U32(s + 5), Bytes{14}, U32(s), signature})) << payload;
    }
}

TEST_F(AgentRequest, SignFailures) {
    Insert(&kFakeRsa, "signer", "y");
    Insert(&kFakeDss, "unsignable", "z");
    State before = Snapshot();
    const Bytes blob = FakePublicBlob("ssh-rsa", "signer");
    // One byte less and one byte more than a held blob: the lookup has to match the blob's length
    // as well as its bytes.
    const Bytes prefix(blob.begin(), blob.end() - 1);
    const Bytes longer = Cat({blob, Bytes{0}});
    const Bytes requests[] = {
        SignRequest(FakePublicBlob("ssh-rsa", "unknown"), B("data")),
        SignRequest(prefix, B("data")),
        SignRequest(longer, B("data")),
        SignRequest(FakePublicBlob("ssh-dss", "unsignable"), B("data")),
        SignRequest({}, B("data")),
        Frame(13, Str(blob)),                                         // no data string
        Frame(13, Cat({Str(blob), U32(0x80000000u), B("data")})),      // negative data length
        Frame(13, Cat({Str(blob), U32(0xffffffffu), B("data")})),
        Frame(13, Cat({Str(blob), U32(5), B("data")})),               // one byte short
        Frame(13, Cat({U32(0xffffffffu), blob, Str(B("data"))})),      // negative blob length
        Frame(13, {}),
    };
    for (const Bytes& r : requests) ExpectFailure(Run(r));
    EXPECT_EQ(Snapshot(), before);
}

// --- Add (17) --------------------------------------------------------------

TEST_F(AgentRequest, AddWithBuiltInAlgorithmsFailsCleanly) {
    SetKeyAlgorithmListForTesting(nullptr);
    State before = Snapshot();
    for (const char* name : {"ssh-rsa", "ssh-dss"}) {
        // These bytes are no key encoding that the built-in algorithms take, so the add is refused
        // both with fields behind the name and with the name alone.
        ExpectFailure(Run(AddRequest(name, "fake fields", "comment")));
        ExpectFailure(Run(Frame(17, Str(B(name)))));
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(LiveFakeKeys(), 0);
}

TEST_F(AgentRequest, AddStoresKeyAndWipesTheRequestBody) {
    Bytes request = AddRequest("ssh-rsa", "secret fields", "my key");
    Bytes buffer(8192, kFill);
    std::copy(request.begin(), request.end(), buffer.begin());
    EXPECT_EQ(core->AnswerRequest(buffer.data(), 8192), 5);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), kSuccess);
    // The message is 5 + 11 + 17 + 10 = 43 bytes. The reply takes bytes 0 to 4, bytes 5 to 42 must
    // be zero, and byte 43 must still be filler.
    for (size_t i = 5; i < request.size(); ++i) EXPECT_EQ(buffer[i], 0) << "request byte " << i;
    EXPECT_EQ(buffer[request.size()], kFill) << "nothing past the message end is touched";
    // Read after the wipe, so this holds only if the stored key has its own copy of the payload
    // and the comment and does not point into the request buffer.
    EXPECT_EQ(Snapshot().identities, Cat({U32(1), Str(FakePublicBlob("ssh-rsa", "secret fields")), Str(B("my key"))}));
    EXPECT_EQ(LiveFakeKeys(), 1);
}

TEST_F(AgentRequest, AddThatDoesNotFitTheBufferStillWipesItsKeyFields) {
    // The declared length reaches past the caller's buffer: the request is
    // refused, but the key fields it brought are cleared all the same.
    for (unsigned char type : {7, 17, 24, 25}) {
        Bytes request = type == 17   ? AddRequest("ssh-rsa", "secret fields", "my key")
                        : type == 25 ? Frame(25, Cat({Str(B("ssh-rsa")), Str(B("secret")), Str(B("k")), Bytes{2}}))
                                     : Frame(type, Bytes(40, 0x5A));  // stands for the SSH-1 key numbers
        const int capacity = static_cast<int>(request.size()) - 1;
        Outcome o = RunGuarded(request, capacity);
        ExpectFailure(o);
        for (size_t i = 5; i < o.buffer.size(); ++i) EXPECT_EQ(o.buffer[i], 0) << "type " << int{type} << " byte " << i;
    }
    EXPECT_EQ(Snapshot().identities, Bytes({0, 0, 0, 0}));
    EXPECT_EQ(LiveFakeKeys(), 0);
}

// The held record stays (its key data too); it takes the new comment, and
// the new key's records are released.
TEST_F(AgentRequest, AddSameKeyTwiceReplacesTheComment) {
    EXPECT_EQ(Run(AddRequest("ssh-dss", "k", "first")).reply, kSuccess);
    const State first = Snapshot();
    EXPECT_EQ(Run(AddRequest("ssh-dss", "k", "second")).reply, kSuccess);
    EXPECT_EQ(Snapshot().identities, Cat({U32(1), Str(FakePublicBlob("ssh-dss", "k")), Str(B("second"))}));
    EXPECT_EQ(Snapshot().records, first.records);
    EXPECT_EQ(LiveFakeKeys(), 1);
    // The same payload under the other algorithm is another key.
    EXPECT_EQ(Run(AddRequest("ssh-rsa", "k", "third")).reply, kSuccess);
    EXPECT_EQ(LiveFakeKeys(), 2);
}

// Neither the order of adding (rsa first) nor the order of the payloads (aaaa before zzzz) gives
// this listing, so the algorithm name must rank above the payload.
TEST_F(AgentRequest, AddedDssKeyListsBeforeRsa) {
    EXPECT_EQ(Run(AddRequest("ssh-rsa", "aaaa", "rsa")).reply, kSuccess);
    EXPECT_EQ(Run(AddRequest("ssh-dss", "zzzz", "dss")).reply, kSuccess);
    EXPECT_EQ(Snapshot().identities, Cat({U32(2), Str(FakePublicBlob("ssh-dss", "zzzz")), Str(B("dss")),
                                         Str(FakePublicBlob("ssh-rsa", "aaaa")), Str(B("rsa"))}));
}

TEST_F(AgentRequest, AddNameMustBeExactlyAKnownSevenByteName) {
    Insert(&kFakeDss, "held", "c");
    State before = Snapshot();
    // A well-formed payload and comment follow the bad names, so in those requests the name alone
    // is the reason for the refusal.
    const Bytes tail = Cat({Str(B("payload")), Str(B("comment"))});
    const Bytes requests[] = {
        Frame(17, Cat({Str(B("ssh-rsaX")), tail})),  // 8 bytes, whatever follows
        Frame(17, Cat({Str(B("ssh-rsa ")), tail})),
        Frame(17, Cat({U32(8), B("ssh-rsa"), tail})),  // length 8 over "ssh-rsa" + the next byte
        Frame(17, Cat({U32(6), B("ssh-rsa"), tail})),
        Frame(17, Cat({Str(B("ssh-rs")), tail})),
        Frame(17, Cat({Str(B("")), tail})),
        Frame(17, Cat({Str(B("SSH-RSA")), tail})),
        Frame(17, Cat({Str(B("ssh-xyz")), tail})),
        Frame(17, Cat({Str(Bytes{'s', 's', 'h', '-', 'r', 's', 0}), tail})),
        Frame(17, Cat({Str(Bytes{'s', 's', 'h', 0, 'r', 's', 'a'}), tail})),
        Frame(17, Cat({U32(0xffffffffu), B("ssh-rsa"), tail})),
        Frame(17, Cat({U32(0x80000007u), B("ssh-rsa"), tail})),
        Frame(17, {}),
    };
    for (const Bytes& r : requests) ExpectFailure(Run(r));
    EXPECT_EQ(Snapshot(), before);
    // The one live key is the held one; no request got as far as leaving a new key object.
    EXPECT_EQ(LiveFakeKeys(), 1);
}

// In the last three requests the name and the key fields are complete and only the comment is bad.
// A key object already built from the fields must be released on that path, which the live count
// of 0 checks.
TEST_F(AgentRequest, AddRejectedOrIncompleteKeyReleasesEverything) {
    State before = Snapshot();
    const Bytes requests[] = {
        AddRequest("ssh-rsa", "", "rejected by the algorithm"),
        Frame(17, Cat({Str(B("ssh-rsa")), Str(B("fields"))})),                      // no comment
        Frame(17, Cat({Str(B("ssh-rsa")), Str(B("fields")), U32(0x80000000u)})),    // negative comment length
        Frame(17, Cat({Str(B("ssh-rsa")), Str(B("fields")), U32(9), B("comment")})), // comment runs past the end
    };
    for (const Bytes& r : requests) ExpectFailure(Run(r));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(LiveFakeKeys(), 0);
}

// Bytes after the comment are refused, whatever they are: constraints
// belong to type 25, and a key taken without them would, say, outlive a
// lifetime or sign without the confirmation asked for. Nothing is added,
// the key's records are released, and the body is still wiped.
TEST_F(AgentRequest, AddWithBytesAfterTheCommentFailsAndAddsNothing) {
    EXPECT_EQ(Run(AddRequest("ssh-dss", "held", "held key")).reply, kSuccess);
    const State before = Snapshot();
    const Bytes key = Cat({Str(B("ssh-rsa")), Str(B("secret fields")), Str(B("comment"))});
    const struct {
        const char* what;
        Bytes tail;
    } cases[] = {
        {"a lifetime of 1 s", Cat({Bytes{1}, U32(1)})},
        {"a confirm constraint", Bytes{2}},
        {"a lifetime and confirm", Cat({Bytes{1}, U32(60), Bytes{2}})},
        {"an extension constraint", Cat({Bytes{255}, Str(B("restrict-destination-v00@openssh.com")), U32(0)})},
        {"one zero byte", Bytes{0}},
        {"four zero bytes", Bytes(4, 0)},
        {"junk", B("junk after the comment")},
        {"a second comment", Str(B("another"))},
        {"a second key", Cat({Str(B("ssh-rsa")), Str(B("other fields")), Str(B("other"))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Run(Frame(17, Cat({key, c.tail})));
        ExpectFailure(o);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(LiveFakeKeys(), 1);  // the held key only: the new one was released
        const size_t messageEnd = 5 + key.size() + c.tail.size();
        for (size_t i = 5; i < messageEnd; ++i) ASSERT_EQ(o.buffer[i], 0) << "byte " << i << " not wiped";
    }
    // The same key with nothing after its comment is taken.
    EXPECT_EQ(Run(Frame(17, key)).reply, kSuccess);
    EXPECT_EQ(LiveFakeKeys(), 2);
}

TEST_F(AgentRequest, CommentWithZeroByteIsStoredWholeAndListedUpToIt) {
    // The explicit length of 5 is needed: built from the literal alone, the string would end at
    // the zero byte and hold just "ab".
    const std::string comment("ab\0cd", 5);
    EXPECT_EQ(Run(AddRequest("ssh-rsa", "k", comment)).reply, kSuccess);
    {
        CSingleLock lock(core->m_lock);
        UserKey* key = static_cast<UserKey*>(CountedTreeElementAt(core->m_ssh2Keys, 0));
        ASSERT_NE(key, nullptr);
        // Six bytes are compared: the five of the comment and the terminating zero stored behind
        // them.
        EXPECT_EQ(0, std::memcmp(key->comment, "ab\0cd\0", 6));
    }
    EXPECT_EQ(Snapshot().identities, Cat({U32(1), Str(FakePublicBlob("ssh-rsa", "k")), Str(B("ab"))}));
}

// --- Remove (18, 19) -------------------------------------------------------

TEST_F(AgentRequest, RemoveOneKey) {
    Insert(&kFakeRsa, "keep", "a");
    Insert(&kFakeDss, "drop", "b");
    const Bytes blob = FakePublicBlob("ssh-dss", "drop");
    ExpectFailure(Run(RemoveRequest(Bytes(blob.begin(), blob.end() - 1))));  // a prefix finds nothing
    ExpectFailure(Run(RemoveRequest(Cat({blob, Bytes{0}}))));
    EXPECT_EQ(LiveFakeKeys(), 2);
    // Bytes after the blob string are ignored, whereas the extra byte two requests earlier was
    // inside the string and made it a different blob.
    EXPECT_EQ(Run(Frame(18, Cat({Str(blob), B("trailing")}))).reply, kSuccess);
    EXPECT_EQ(LiveFakeKeys(), 1);
    EXPECT_EQ(Snapshot().identities, Cat({U32(1), Str(FakePublicBlob("ssh-rsa", "keep")), Str(B("a"))}));
    // The same blob a second time finds nothing, and removing an absent key is reported as a
    // failure, unlike removing all keys from an empty list.
    ExpectFailure(Run(RemoveRequest(blob)));
    ExpectFailure(Run(Frame(18, {})));
}

TEST_F(AgentRequest, RemoveAllKeys) {
    EXPECT_EQ(Run(Frame(19, {})).reply, kSuccess);  // on an empty list
    for (int i = 0; i < 25; ++i) Insert(i % 3 ? &kFakeRsa : &kFakeDss, "key" + std::to_string(i), "c");
    EXPECT_EQ(Run(Frame(19, B("body is not read"))).reply, kSuccess);
    EXPECT_EQ(LiveFakeKeys(), 0);
    EXPECT_EQ(Snapshot().identities, Bytes({0, 0, 0, 0}));
    // The tree object stays in place for later adds; only its nodes are gone.
    EXPECT_EQ(core->m_ssh2Keys->root, nullptr);
}

// --- Truncation --------------------------------------------------------------

TEST_F(AgentRequest, EveryTruncationOfAValidRequestFails) {
    Insert(&kFakeRsa, "signer", "s");
    Insert(&kFakeDss, "victim", "v");
    const Bytes requests[] = {
        SignRequest(FakePublicBlob("ssh-rsa", "signer"), B("data to sign")),
        RemoveRequest(FakePublicBlob("ssh-dss", "victim")),
        AddRequest("ssh-rsa", "new key", "comment"),
    };
    for (const Bytes& request : requests) {
        // Taken anew for each request, because the complete request sent at the end of a round may
        // change the list: the remove drops the victim before the add is tried.
        State before = Snapshot();
        int liveBefore = LiveFakeKeys();
        // The declared length of the uncut message. The sign request has 46 bytes, so full is 42
        // and the lengths 0 to 41 are tried, each of them in two buffers.
        uint32_t full = static_cast<uint32_t>(request.size() - 4);
        for (uint32_t length = 0; length < full; ++length) {
            Bytes shortened = SetLength(request, length);
            // The rest of the valid request still follows in the buffer: it
            // must not be read.
            ExpectFailure(Run(shortened));
            // And in a buffer that ends at the message end.
            ExpectFailure(Run(shortened, std::max(5, static_cast<int>(length) + 4)));
            EXPECT_EQ(Snapshot(), before) << "type " << int{request[4]} << " length " << length;
            EXPECT_EQ(LiveFakeKeys(), liveBefore);
        }
        // The whole request is accepted, so the loop above tested real cuts.
        EXPECT_NE(Run(request).reply, kFailure) << "type " << int{request[4]};
    }
}

// --- Capacity ----------------------------------------------------------------

TEST_F(AgentRequest, DeclaredLengthBeyondCapacityFails) {
    Insert(&kFakeRsa, "signer", "s");
    State before = Snapshot();
    // With a flags word the request is longer than its reply.
    const Bytes request = Frame(13, Cat({Str(FakePublicBlob("ssh-rsa", "signer")), Str(B("data")), U32(0)}));
    const int size = static_cast<int>(request.size());
    Outcome ok = RunGuarded(request, size);
    ASSERT_NE(ok.reply, kFailure);
    // One byte of capacity less: the block ends before the message does.
    ExpectFailure(Run(request, size - 1));
    ExpectFailure(RunGuarded(request, size - 1));
    // Adding the header size to these in 32 bits goes wrong in different ways: 0x7fffffff + 4
    // leaves the signed range, 0xffffffff + 4 wraps to 3, and 0xfffffffb + 5 wraps to 0. The last,
    // 8189, is just one more than the 8188 that fit behind the length field.
    for (uint32_t length : {0x7fffffffu, 0x80000000u, 0xfffffffbu, 0xffffffffu, 8189u}) {
        ExpectFailure(RunGuarded(SetLength(request, length), 8192));
    }
    // A declared length that exactly reaches the capacity is accepted.
    Bytes padded = Cat({request, Bytes(8192 - request.size(), 0)});
    padded = SetLength(padded, 8188);
    EXPECT_EQ(RunGuarded(padded, 8192).reply, ok.reply);
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(AgentRequest, ReplyThatDoesNotFitFails) {
    Insert(&kFakeRsa, "signer", std::string(100, 'c'));
    // Identity list: the 5-byte request would get a 150-byte reply.
    const Bytes list = Frame(11, {});
    const Outcome full = Run(list);
    const int listReply = full.result;
    ASSERT_GT(listReply, 100);
    // One byte too small for the reply though ample for the request. The list must be measured
    // before it is written, since the check below finds filler right behind the five-byte failure.
    Outcome tight = RunGuarded(list, listReply - 1);
    ExpectFailure(tight);
    for (size_t i = 5; i < tight.buffer.size(); ++i) ASSERT_EQ(tight.buffer[i], kFill) << "no partial reply, byte " << i;
    EXPECT_EQ(RunGuarded(list, listReply).reply, full.reply);
    ExpectFailure(Run(list, 5));

    // Signature: the reply is one byte longer than this request.
    const Bytes sign = SignRequest(FakePublicBlob("ssh-rsa", "signer"), B("data"));
    const Outcome signed_ = Run(sign);
    ASSERT_EQ(signed_.result, static_cast<int>(sign.size()) + 1);
    Outcome cut = RunGuarded(sign, static_cast<int>(sign.size()));
    ExpectFailure(cut);
    // The exact size is accepted, so together with the cut case this fixes the limit to the byte.
    EXPECT_EQ(RunGuarded(sign, signed_.result).reply, signed_.reply);
    EXPECT_EQ(Run(sign, signed_.result).reply, signed_.reply);
}

TEST_F(AgentRequest, IdentityListsAboveTheMessageLimitFail) {
    // One key: body = 4 + (4 + blob) + (4 + comment); blob = 4+7 + 4+1.
    const int blob = static_cast<int>(FakePublicBlob("ssh-rsa", "k").size());
    const int commentForLimit = kAgentMaxStreamMessageLength - 5 - 4 - 4 - blob - 4;
    UserKey* key = Insert(&kFakeRsa, "k", std::string(static_cast<size_t>(commentForLimit), 'x'));
    for (int capacity : {kAgentMaxStreamMessageLength, kAgentMaxStreamMessageLength + 8192}) {
        Outcome o = Run(Frame(11, {}), capacity);
        EXPECT_EQ(o.result, kAgentMaxStreamMessageLength) << capacity;
        EXPECT_EQ(Bytes(o.reply.begin(), o.reply.begin() + 5),
                  Cat({U32(kAgentMaxStreamMessageLength - 4), Bytes{12}}));
    }
    // A buffer one byte short of the list (a channel with a smaller bound,
    // a small mapping) gets the failure reply; the list stays.
    ExpectFailure(Run(Frame(11, {}), kAgentMaxStreamMessageLength - 1));
    ExpectFailure(Run(Frame(11, {}), kAgentMaxMessageLength));
    EXPECT_EQ(Run(Frame(11, {}), kAgentMaxStreamMessageLength).result, kAgentMaxStreamMessageLength);
    {
        CSingleLock lock(core->m_lock);
        CountedTreeDelete(core->m_ssh2Keys, key);
        DestroyUserKey(key);
    }
    Insert(&kFakeRsa, "k", std::string(static_cast<size_t>(commentForLimit + 1), 'x'));
    ExpectFailure(Run(Frame(11, {}), kAgentMaxStreamMessageLength + 8192));
}

// A list longer than 8192 bytes goes to a buffer that holds it, and the
// failure reply to one that does not, however it is asked for.
TEST_F(AgentRequest, ListsFollowTheCapacityOfTheBuffer) {
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "key%03d", i);
        ASSERT_EQ(Run(AddRequest(i % 2 ? "ssh-rsa" : "ssh-dss", name, std::string(40, 'c'))).reply, kSuccess) << i;
    }
    const int length = static_cast<int>(IdentityList().size()) + 5;
    ASSERT_GT(length, kAgentMaxMessageLength);
    EXPECT_EQ(Run(Frame(11, {}), length).result, length);
    EXPECT_EQ(RunGuarded(Frame(11, {}), length).result, length);
    ExpectFailure(RunGuarded(Frame(11, {}), length - 1));
    ExpectFailure(Run(Frame(11, {}), kAgentMaxMessageLength));
    const Outcome whole = Run(Frame(11, {}), kAgentMaxStreamMessageLength);
    ASSERT_EQ(whole.result, length);
    EXPECT_EQ(LoadBigEndian32(whole.reply.data() + 5), 300u);
}

// An add is refused when the identity list would then be too long for one
// reply, so list requests keep working. Entry of a fake key: string blob,
// string comment.
TEST_F(AgentRequest, AddThatWouldOverflowTheIdentityListIsRefused) {
    const int big = kAgentMaxStreamMessageLength;
    const int blob = static_cast<int>(FakePublicBlob("ssh-rsa", "kA").size());
    auto entry = [&](int comment) { return 4 + blob + 4 + comment; };
    const int limit = kAgentMaxStreamMessageLength - 5;  // the longest body one reply carries
    const int lastComment = 100;
    const int firstComment = limit - 4 - entry(lastComment) - entry(0);
    EXPECT_EQ(Run(AddRequest("ssh-rsa", "kA", std::string(static_cast<size_t>(firstComment), 'a')), big).reply,
              kSuccess);
    EXPECT_EQ(Run(AddRequest("ssh-dss", "kB", std::string(lastComment + 1, 'b'))).reply, kFailure)
        << "one byte too long";
    EXPECT_EQ(Run(AddRequest("ssh-dss", "kB", std::string(lastComment, 'b'))).reply, kSuccess) << "exactly full";
    ASSERT_EQ(static_cast<int>(IdentityList().size()), limit);

    const State full = Snapshot();
    ASSERT_EQ(LiveFakeKeys(), 2);
    for (const Bytes& request : {AddRequest("ssh-rsa", "kC", ""), AddRequest("ssh-rsa", "", ""),
                                 AddRequest("ssh-dss", "kB", std::string(lastComment + 1, 'c'))}) {
        ExpectFailure(Run(request));
        EXPECT_EQ(Snapshot(), full);
        EXPECT_EQ(LiveFakeKeys(), 2) << "the refused key is released";
    }
    Outcome list = Run(Frame(11, {}), big);
    EXPECT_EQ(list.result, kAgentMaxStreamMessageLength);
    EXPECT_EQ(Bytes(list.reply.begin() + 5, list.reply.end()), full.identities);
    ExpectFailure(Run(Frame(11, {})));  // not in 8192 bytes

    // A held key added again with a comment as long fits in the same room.
    EXPECT_EQ(Run(AddRequest("ssh-dss", "kB", std::string(lastComment, 'c'))).reply, kSuccess);
    EXPECT_EQ(static_cast<int>(IdentityList().size()), limit);
    EXPECT_EQ(LiveFakeKeys(), 2);

    // Room again after a removal.
    EXPECT_EQ(Run(RemoveRequest(FakePublicBlob("ssh-dss", "kB"))).reply, kSuccess);
    EXPECT_EQ(Run(AddRequest("ssh-rsa", "kC", "")).reply, kSuccess);
}

}  // namespace
