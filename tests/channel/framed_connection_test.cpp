// The framed-request connection every stream channel shares (the Cygwin
// emulation, the Windows OpenSSH pipe, keyferry-agent's Unix socket): one
// table of framing cases, each a sequence of reads and what must come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/framed_connection.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The stand-in agent: the reply to request number k (from 1) of type t is
// "00000002 t+100 k", so order and count show in the bytes. A request of
// type 0xEE gets a reply length of 0 (a broken answer function), one of
// type 0xEF a reply one byte longer than the capacity; type 0xB0 gets a
// reply that fills the whole capacity (type 0xB0 + 100 = 0x14, then bytes
// 0x77).
struct FakeAgent {
    int answered = 0;
    int capacity = kAgentMaxStreamMessageLength;  // what the connection hands over
    static int Answer(void* context, unsigned char* buffer, int capacity) {
        FakeAgent* agent = static_cast<FakeAgent*>(context);
        EXPECT_EQ(capacity, agent->capacity);
        if (buffer[4] == 0xEE) return 0;
        if (buffer[4] == 0xEF) return capacity + 1;
        ++agent->answered;
        if (buffer[4] == 0xB0) {
            const uint32_t length = static_cast<uint32_t>(capacity - 4);
            buffer[0] = static_cast<unsigned char>(length >> 24);
            buffer[1] = static_cast<unsigned char>(length >> 16);
            buffer[2] = static_cast<unsigned char>(length >> 8);
            buffer[3] = static_cast<unsigned char>(length);
            buffer[4] = 0x14;
            std::memset(buffer + 5, 0x77, static_cast<size_t>(capacity - 5));
            return capacity;
        }
        unsigned char type = buffer[4];
        buffer[0] = buffer[1] = buffer[2] = 0;
        buffer[3] = 2;
        buffer[4] = static_cast<unsigned char>(type + 100);
        buffer[5] = static_cast<unsigned char>(agent->answered);
        return 6;
    }
};

// The owner's verdicts, one per request asked about, in order; kAnswer once
// they run out. Counts how often it was asked.
struct ScriptedOwner : CFramedConnection::Owner {
    std::vector<RequestVerdict> verdicts;
    size_t asked = 0;
    RequestVerdict LetThrough(CFramedConnection& connection) override {
        EXPECT_TRUE(connection.HasWholeRequest());
        return asked < verdicts.size() ? verdicts[asked++] : (++asked, RequestVerdict::kAnswer);
    }
};

Bytes Request(unsigned char type, size_t bodyLength = 0) {
    uint32_t length = static_cast<uint32_t>(1 + bodyLength);
    Bytes r = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), type};
    r.resize(5 + bodyLength, 0x5A);
    return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

struct FramingCase {
    const char* what;
    std::vector<Bytes> reads;              // each is one read of the stream
    std::vector<RequestVerdict> verdicts;  // the owner's answers, in order
    int sendLimit;                         // bytes the stream takes per write; 0: all
    bool peerEnds;                         // the client ends its stream after the reads
    std::string expectedOutput;            // hex of all the bytes sent
    size_t expectedAsked;
    bool expectedEnded;
    int bound = kAgentMaxStreamMessageLength;  // the connection's message bound
};

std::string Reply(int type, int k) {
    char text[32];
    std::snprintf(text, sizeof text, "00000002%02x%02x", type + 100, k);
    return text;
}

const Bytes kList = Request(11);
const Bytes kSign = Request(13, 300);
const Bytes kLongest = Request(17, kAgentMaxStreamMessageLength - 5);  // 262144 bytes in all
const Bytes kTooLong = {0x00, 0x04, 0x00, 0x00, 17};                   // declares 262144
const Bytes kHuge = {0xFF, 0xFF, 0xFF, 0xFF, 11};
const Bytes kHalfBound = {0x80, 0x00, 0x00, 0x00, 11};  // 2^31: negative as an int
const Bytes kOldLongest = Request(17, kAgentMaxMessageLength - 5);       // 8192 bytes in all
const Bytes kOldTooLong = Request(17, kAgentMaxMessageLength - 4);       // 8193 bytes in all
const Bytes kHundredKiB = Request(17, 100 * 1024);
const Bytes kFillReply = Request(0xB0);
const Bytes kOverReply = Request(0xEF);

// The hex of a reply that fills capacity bytes (FakeAgent's type 0xB0).
std::string FillReply(int capacity) {
    char head[16];
    std::snprintf(head, sizeof head, "%08x14", static_cast<unsigned>(capacity - 4));
    std::string hex = head;
    hex.reserve(static_cast<size_t>(capacity) * 2);
    for (int i = 5; i < capacity; ++i) hex += "77";
    return hex;
}
const Bytes kBroken = Request(0xEE);
const std::string kFailure = "0000000105";

std::vector<FramingCase> Cases() {
    using V = RequestVerdict;
    return {
        {"one request in one read", {kList}, {}, 0, false, Reply(11, 1), 1, false},
        {"split over reads: 1, 3, the rest", {Slice(kSign, 0, 1), Slice(kSign, 1, 4), Slice(kSign, 4, kSign.size())},
         {}, 0, false, Reply(13, 1), 1, false},
        {"the length field split, the body whole", {Slice(kList, 0, 2), Slice(kList, 2, 5)}, {}, 0, false,
         Reply(11, 1), 1, false},
        {"three requests in one read, answered in order", {Cat({kList, kSign, kList})}, {}, 0, false,
         Reply(11, 1) + Reply(13, 2) + Reply(11, 3), 3, false},
        {"one and a half, then the rest", {Cat({kList, Slice(kSign, 0, 100)}), Slice(kSign, 100, kSign.size())}, {},
         0, false, Reply(11, 1) + Reply(13, 2), 2, false},
        {"the longest request (262144 bytes) in pieces",
         {Slice(kLongest, 0, 4000), Slice(kLongest, 4000, 262143), Slice(kLongest, 262143, 262144)}, {}, 0, false,
         Reply(17, 1), 1, false},
        {"the longest request in one read, then a list", {Cat({kLongest, kList})}, {}, 0, false,
         Reply(17, 1) + Reply(11, 2), 2, false},
        {"8192 bytes, the old bound: answered", {kOldLongest}, {}, 0, false, Reply(17, 1), 1, false},
        {"8193 bytes: answered on a stream", {kOldTooLong}, {}, 0, false, Reply(17, 1), 1, false},
        {"100 KiB in pieces of 1000 bytes", {Slice(kHundredKiB, 0, 1000), Slice(kHundredKiB, 1000, kHundredKiB.size())},
         {}, 1000, false, Reply(17, 1), 1, false},
        {"a declared length of 262144 ends the connection", {kTooLong}, {}, 0, false, "", 0, true},
        {"a declared length of 2^31 ends the connection", {kHalfBound}, {}, 0, false, "", 0, true},
        {"a declared length of 2^32-1 ends the connection", {Slice(kHuge, 0, 4)}, {}, 0, false, "", 0, true},
        {"the longest request cut one byte short, then the end", {Slice(kLongest, 0, 262143)}, {}, 0, true, "", 0,
         true},
        {"the longest length field alone, then the end", {Slice(kLongest, 0, 4)}, {}, 0, true, "", 0, true},
        {"a length field cut short, then the end", {Slice(kLongest, 0, 3)}, {}, 0, true, "", 0, true},
        {"a request refused after a long one: the failure reply", {Cat({kHundredKiB, kList})},
         {V::kAnswer, V::kRefuse}, 0, false, Reply(17, 1) + kFailure, 2, false},
        {"a reply of the longest length, sent 5000 bytes a write", {Cat({kFillReply, kList})}, {}, 5000, false,
         FillReply(kAgentMaxStreamMessageLength) + Reply(11, 2), 2, false},
        {"an answer function reporting a reply above the bound ends the connection", {Cat({kList, kOverReply, kList})},
         {}, 0, false, Reply(11, 1), 2, true},
        {"bound 8192: 8192 bytes answered", {Cat({kOldLongest, kFillReply})}, {}, 0, false,
         Reply(17, 1) + FillReply(kAgentMaxMessageLength), 2, false, kAgentMaxMessageLength},
        {"bound 8192: 8193 bytes end the connection", {Cat({kList, kOldTooLong})}, {}, 0, false, Reply(11, 1), 1,
         true, kAgentMaxMessageLength},
        {"a request answered, then one too long: the first reply stays", {Cat({kList, kTooLong})}, {}, 0, false,
         Reply(11, 1), 1, true},
        {"refused: the failure reply, the next one answered", {Cat({kList, kList})}, {V::kRefuse}, 0, false,
         kFailure + Reply(11, 1), 2, false},
        {"closed by the owner: nothing sent", {Cat({kList, kList})}, {V::kClose}, 0, false, "", 1, true},
        {"a reply taken 1 byte a write, three requests", {Cat({kList, kSign, kList})}, {}, 1, false,
         Reply(11, 1) + Reply(13, 2) + Reply(11, 3), 3, false},
        {"a reply taken 4 bytes a write, request split meanwhile", {Cat({kList, Slice(kList, 0, 3)}), Slice(kList, 3, 5)},
         {}, 4, false, Reply(11, 1) + Reply(11, 2), 2, false},
        {"an answer function reporting no reply ends the connection", {Cat({kBroken, kList})}, {}, 0, false, "", 1,
         true},
        {"the client ends after a whole request: answered, then done", {kList}, {}, 0, true, Reply(11, 1), 1, true},
        {"the client ends halfway through a request", {Cat({kList, Slice(kList, 0, 2)})}, {}, 0, true, Reply(11, 1),
         1, true},
        {"no bytes at all", {}, {}, 0, false, "", 0, false},
    };
}

// Runs one case: every read is fed through InputSpace/Received (as a stream
// owner reading into the connection does), then Serve, then whatever
// Output shows is "written" sendLimit bytes at a time, serving again after
// each write, until nothing more comes.
std::string RunCase(const FramingCase& c, ScriptedOwner& owner, CFramedConnection& connection) {
    std::string out;
    auto pump = [&] {
        for (;;) {
            connection.Serve(owner);
            int length = 0;
            const unsigned char* output = connection.Output(length);
            if (length == 0) return;
            // While a reply is going out, no other request is looked at.
            EXPECT_FALSE(connection.HasWholeRequest()) << c.what;
            int take = c.sendLimit > 0 && c.sendLimit < length ? c.sendLimit : length;
            out += ToHex(output, static_cast<size_t>(take));
            connection.Sent(take);
        }
    };
    for (const Bytes& read : c.reads) {
        size_t done = 0;
        while (done < read.size() && !connection.IsEnded()) {
            int room = 0;
            unsigned char* space = connection.InputSpace(room);
            if (!space) {
                pump();  // a whole request waits: it goes before more is read
                if (connection.IsEnded() || !connection.InputSpace(room)) break;
                continue;
            }
            int take = static_cast<int>(std::min(read.size() - done, static_cast<size_t>(room)));
            std::memcpy(space, read.data() + done, static_cast<size_t>(take));
            connection.Received(take);
            done += static_cast<size_t>(take);
        }
        pump();
    }
    if (c.peerEnds) connection.ReceivedEnd();
    pump();
    return out;
}

TEST(FramedConnection, TableOfFramingCases) {
    for (const FramingCase& c : Cases()) {
        FakeAgent agent;
        ScriptedOwner owner;
        owner.verdicts = c.verdicts;
        agent.capacity = c.bound;
        CFramedConnection connection(&FakeAgent::Answer, &agent, c.bound);
        EXPECT_EQ(connection.MaxMessage(), c.bound);
        std::string out = RunCase(c, owner, connection);
        EXPECT_EQ(out, c.expectedOutput) << c.what;
        EXPECT_EQ(owner.asked, c.expectedAsked) << c.what;
        EXPECT_EQ(connection.IsEnded(), c.expectedEnded) << c.what;
    }
}

TEST(FramedConnection, LaterWaitsUntilServedAgain) {
    FakeAgent agent;
    ScriptedOwner owner;
    owner.verdicts = {RequestVerdict::kLater};
    CFramedConnection connection(&FakeAgent::Answer, &agent);
    EXPECT_EQ(connection.Feed(kList.data(), static_cast<int>(kList.size())), 5);
    connection.Serve(owner);
    int length = -1;
    connection.Output(length);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(connection.HasWholeRequest());
    connection.Serve(owner);
    const unsigned char* output = connection.Output(length);
    EXPECT_EQ(ToHex(output, static_cast<size_t>(length)), Reply(11, 1));
    EXPECT_EQ(owner.asked, 2u);
}

// An answer function that says "not yet" leaves the request where it is,
// unanswered and whole, with the bytes behind it; asked again, it answers.
struct LaterAgent {
    int calls = 0;
    FakeAgent agent;
    static int Answer(void* context, unsigned char* buffer, int capacity) {
        LaterAgent* later = static_cast<LaterAgent*>(context);
        if (++later->calls == 1) return kRequestAnswerLater;
        return FakeAgent::Answer(&later->agent, buffer, capacity);
    }
};

TEST(FramedConnection, AnswerLaterKeepsTheRequest) {
    LaterAgent later;
    ScriptedOwner owner;
    CFramedConnection connection(&LaterAgent::Answer, &later);
    Bytes two = Cat({kSign, Slice(kList, 0, 2)});
    ASSERT_EQ(connection.Feed(two.data(), static_cast<int>(two.size())), static_cast<int>(two.size()));
    connection.Serve(owner);
    int length = -1;
    connection.Output(length);
    EXPECT_EQ(length, 0) << "nothing answered yet";
    EXPECT_TRUE(connection.HasWholeRequest());
    EXPECT_EQ(connection.BufferedInput(), static_cast<int>(two.size()));
    connection.Serve(owner);
    const unsigned char* output = connection.Output(length);
    EXPECT_EQ(ToHex(output, static_cast<size_t>(length)), Reply(13, 1));
    EXPECT_EQ(connection.BufferedInput(), 2) << "the next request's head stays";
    EXPECT_EQ(later.calls, 2);
    EXPECT_EQ(owner.asked, 2u);
}

// The head request as the gate sees it: only when whole, only the head one.
TEST(FramedConnection, WholeRequestIsTheHeadOnly) {
    CFramedConnection connection(nullptr, nullptr);
    int length = -1;
    EXPECT_EQ(connection.WholeRequest(length), nullptr);
    EXPECT_EQ(length, 0);
    Bytes two = Cat({kSign, kList});
    ASSERT_EQ(connection.Feed(two.data(), static_cast<int>(kSign.size()) - 1), static_cast<int>(kSign.size()) - 1);
    EXPECT_EQ(connection.WholeRequest(length), nullptr) << "one byte short";
    EXPECT_EQ(length, 0);
    ASSERT_EQ(connection.Feed(two.data() + kSign.size() - 1, static_cast<int>(two.size() - kSign.size() + 1)),
              static_cast<int>(two.size() - kSign.size() + 1));
    const unsigned char* head = connection.WholeRequest(length);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(Bytes(head, head + length), kSign);
    static unsigned char buffer[kAgentMaxStreamMessageLength];
    ASSERT_EQ(connection.TakeRequest(buffer, sizeof buffer), static_cast<int>(kSign.size()));
    EXPECT_EQ(connection.WholeRequest(length), nullptr) << "none while one is in flight";
    connection.PutReply(kAgentFailureReply, 5);
    EXPECT_EQ(connection.WholeRequest(length), nullptr) << "none while a reply goes out";
}

// The split path of owners that answer on another thread.
TEST(FramedConnection, TakeRequestAndPutReply) {
    CFramedConnection connection(nullptr, nullptr);
    Bytes two = Cat({kSign, kList});
    EXPECT_EQ(connection.Feed(two.data(), static_cast<int>(two.size())), static_cast<int>(two.size()));
    static unsigned char buffer[kAgentMaxStreamMessageLength];
    int length = connection.TakeRequest(buffer, sizeof buffer);
    ASSERT_EQ(length, static_cast<int>(kSign.size()));
    EXPECT_EQ(Bytes(buffer, buffer + length), kSign);
    EXPECT_TRUE(connection.RequestInFlight());
    EXPECT_EQ(connection.TakeRequest(buffer, sizeof buffer), 0) << "one at a time";
    connection.PutReply(kAgentFailureReply, 5);
    EXPECT_FALSE(connection.RequestInFlight());
    EXPECT_EQ(connection.TakeRequest(buffer, sizeof buffer), 0) << "not while the reply goes out";
    int outLength = 0;
    const unsigned char* output = connection.Output(outLength);
    EXPECT_EQ(ToHex(output, static_cast<size_t>(outLength)), kFailure);
    connection.Sent(outLength);
    EXPECT_EQ(connection.TakeRequest(buffer, sizeof buffer), 5);
    connection.PutReply(buffer, 0);  // no reply: the connection ends
    EXPECT_TRUE(connection.IsEnded());
    int room = -1;
    EXPECT_EQ(connection.InputSpace(room), nullptr);
    EXPECT_EQ(room, 0);
}

// Bad calls move nothing: a count beyond the room, a send beyond the output.
TEST(FramedConnection, OutOfRangeCountsAreIgnored) {
    CFramedConnection connection(nullptr, nullptr);
    int room = 0;
    ASSERT_NE(connection.InputSpace(room), nullptr);
    EXPECT_EQ(room, kFramedInputChunk);
    connection.Received(room + 1);
    connection.Received(-1);
    EXPECT_EQ(connection.BufferedInput(), 0);
    connection.Sent(1);
    int length = -1;
    connection.Output(length);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(connection.IsEnded());
}

// The input is sized to need: a chunk while short requests come, the whole
// of a long request once its length field is in, and a chunk again after.
TEST(FramedConnection, InputGrowsForALongRequestAndShrinksAfter) {
    FakeAgent agent;
    ScriptedOwner owner;
    CFramedConnection connection(&FakeAgent::Answer, &agent);
    int room = 0;
    ASSERT_NE(connection.InputSpace(room), nullptr);
    EXPECT_EQ(room, kFramedInputChunk);
    // The length field of a 100 KiB request, and some of its body.
    ASSERT_EQ(connection.Feed(kHundredKiB.data(), 1000), 1000);
    ASSERT_NE(connection.InputSpace(room), nullptr);
    EXPECT_EQ(room, static_cast<int>(kHundredKiB.size()) - 1000) << "room for the rest of the head request";
    ASSERT_EQ(connection.Feed(kHundredKiB.data() + 1000, room), room);
    EXPECT_EQ(connection.InputSpace(room), nullptr) << "no room while the whole request waits";
    connection.Serve(owner);
    int length = 0;
    const unsigned char* output = connection.Output(length);
    EXPECT_EQ(ToHex(output, static_cast<size_t>(length)), Reply(17, 1));
    connection.Sent(length);
    ASSERT_NE(connection.InputSpace(room), nullptr);
    EXPECT_EQ(room, kFramedInputChunk) << "back to a chunk";
    // Feed takes a long request in one call, the room growing as it goes.
    ASSERT_EQ(connection.Feed(kLongest.data(), static_cast<int>(kLongest.size())), static_cast<int>(kLongest.size()));
    EXPECT_TRUE(connection.HasWholeRequest());
}

// A bound below the chunk is raised to it; the default is the stream bound.
TEST(FramedConnection, MessageBound) {
    EXPECT_EQ(CFramedConnection(nullptr, nullptr).MaxMessage(), kAgentMaxStreamMessageLength);
    EXPECT_EQ(CFramedConnection(nullptr, nullptr, 100).MaxMessage(), kFramedInputChunk);
    EXPECT_EQ(CFramedConnection(nullptr, nullptr, 20000).MaxMessage(), 20000);
    // TakeRequest into a buffer too small for the head: nothing taken.
    CFramedConnection connection(nullptr, nullptr);
    ASSERT_EQ(connection.Feed(kOldTooLong.data(), static_cast<int>(kOldTooLong.size())),
              static_cast<int>(kOldTooLong.size()));
    static unsigned char buffer[kAgentMaxStreamMessageLength];
    EXPECT_EQ(connection.TakeRequest(buffer, kAgentMaxMessageLength), 0);
    EXPECT_EQ(connection.TakeRequest(buffer, sizeof buffer), static_cast<int>(kOldTooLong.size()));
    // A reply above the bound ends the connection.
    connection.PutReply(buffer, kAgentMaxStreamMessageLength + 1);
    EXPECT_TRUE(connection.IsEnded());
}

}  // namespace
