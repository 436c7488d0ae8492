// Extension requests, session binding and destination constraints in the
// agent core, on the real Ed25519 algorithm (keys and signatures made with
// our own Ed25519 from fixed seeds): the query reply, binds accepted and the
// hostile ones refused with the connection's bindings unchanged, adds with
// restrict-destination-v00@openssh.com and the hostile constraints refused
// with the store unchanged, and which keys a connection lists and may sign
// with along its chain of hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_connection.h"
#include "agent/agent_core.h"
#include "agent/destination_constraint.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "pubkey/ed25519.h"
#include "tests/support/wire_bytes.h"

namespace {

// The tests also use bare type numbers: 5 is the plain failure, 12 the identity list, 14 a
// signature reply and 17 an add without constraints. kSuccess is compared with whole replies, so
// it is a complete framed message and not a type byte.
constexpr unsigned char kExtension = 27, kExtensionFailure = 28, kExtensionResponse = 29;
constexpr unsigned char kRequestIdentities = 11, kSignRequest = 13, kAddConstrained = 25;

// The two arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Raw bytes with no length in front, unlike Str; the length comes from the string, so zero bytes
// inside it are kept.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An Ed25519 key from a seed of one repeated byte.
struct Key {
    unsigned char seed[32];
    unsigned char point[32];
    // The public point is derived from the seed, so equal fills give equal keys; tests that need
    // distinct keys must use distinct fills.
    explicit Key(unsigned char fill) {
        std::memset(seed, fill, sizeof seed);
        Ed25519PublicFromSeed(point, seed);
    }
    Bytes Blob() const { return Cat({Str("ssh-ed25519"), Str(Bytes(point, point + 32))}); }
    // Returns a signature blob, algorithm name then 64 bytes, each as a string. Ed25519 is
    // deterministic, so signing the same data twice gives the same bytes.
    Bytes Sign(const Bytes& data) const {
        unsigned char signature[64];
        Ed25519Sign(signature, seed, point, data.data(), data.size());
        return Cat({Str("ssh-ed25519"), Str(Bytes(signature, signature + 64))});
    }
    // Type 17's fields after the name: string point, string seed || point.
    Bytes AgentFields() const {
        Bytes both(seed, seed + 32);
        both.insert(both.end(), point, point + 32);
        return Cat({Str(Bytes(point, point + 32)), Str(both)});
    }
};

// Answered in a buffer that holds the whole request, as a stream channel's
// does (one with hundreds of hops is longer than a WM_COPYDATA mapping).
Bytes Answer(const Bytes& request, CAgentConnection& connection) {
    // At least the usual message size, so that a short request still leaves room for a longer
    // reply, which is written over it in this same buffer.
    Bytes buffer(std::max(request.size(), size_t(kAgentMaxMessageLength)), 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    // The size passed is that of the whole buffer, not of the request; where the request ends can
    // only be told from the length in its own frame.
    const int n = GetAgentCore()->AnswerRequest(buffer.data(), int(buffer.size()), connection);
    // Five bytes is the shortest reply: a four-byte length and a type.
    EXPECT_GE(n, 5);
    // EXPECT_GE does not stop the helper, and a negative count turned into size_t would ask for a
    // huge buffer, so it becomes an empty reply instead.
    buffer.resize(size_t(n >= 0 ? n : 0));
    return buffer;
}

// A whole reply with no body: big-endian length 1, then the type. Comparing against it therefore
// also checks that nothing follows the type.
Bytes Status(unsigned char type) { return {0, 0, 0, 1, type}; }

// session-bind@openssh.com data: host key, session id, signature, flag.
Bytes BindData(const Key& host, const Bytes& sessionId, bool forwarding, const Bytes* signature = nullptr) {
    // Without a signature argument the host signs the session id itself, which gives a valid bind.
    // Passing one replaces only that field, so a test can spoil the signature and leave the rest
    // good.
    return Cat({Str(host.Blob()), Str(sessionId), Str(signature ? *signature : host.Sign(sessionId)),
                {static_cast<unsigned char>(forwarding ? 1 : 0)}});
}
// The data follows the extension name directly, with no string length around it, so truncated or
// lengthened data reaches the parser as the end of the message.
Bytes BindRequest(const Bytes& data) { return Frame(kExtension, Cat({Str("session-bind@openssh.com"), data})); }
Bytes Bind(const Key& host, const Bytes& sessionId, bool forwarding) {
    return BindRequest(BindData(host, sessionId, forwarding));
}

Bytes SessionId(unsigned char fill) { return Bytes(64, fill); }

// One side of a hop: string user, string host name, string reserved, then
// (key blob, is-CA) pairs; the whole as a string.
Bytes Hop(const std::string& user, const std::string& host, const std::vector<std::pair<Bytes, int>>& keys) {
    // The third string is the reserved field, sent empty.
    Bytes fields = Cat({Str(user), Str(host), Str(Bytes())});
    // The is-CA mark is an int cut down to one byte, so a test can send values other than 0 and 1.
    for (const auto& key : keys) Append(fields, Cat({Str(key.first), {static_cast<unsigned char>(key.second)}}));
    return Str(fields);
}
// Both sides come from Hop and already carry their own lengths; the empty string after them is the
// rule's reserved field.
Bytes Rule(const Bytes& from, const Bytes& to) { return Str(Cat({from, to, Str(Bytes())})); }
// An empty host name with no keys stands for the machine the agent runs on, the start of every
// chain.
Bytes FromHere() { return Hop("", "", {}); }
// An empty user leaves the user open: the chain test signs for user "u" under such a rule. A
// pattern such as "al*" is also taken.
Bytes To(const std::string& host, const Key& key, const std::string& user = "") {
    return Hop(user, host, {{key.Blob(), 0}});
}
// The user stays empty because a rule with a user on its from side is refused.
Bytes From(const std::string& host, const Key& key) { return Hop("", host, {{key.Blob(), 0}}); }

// Constraint 255 with the destination extension over the rules given.
Bytes DestinationConstraint(const std::vector<Bytes>& rules) {
    // Rules are laid end to end with no count. An empty list yields an empty string, which the
    // refusal table uses as its "no rules" case.
    Bytes all;
    for (const Bytes& rule : rules) Append(all, rule);
    return Cat({{255}, Str("restrict-destination-v00@openssh.com"), Str(all)});
}

Bytes AddConstrained(const Key& key, const Bytes& constraints, const std::string& comment = "user key") {
    // The constraints are appended as raw bytes, so callers can pass cut, doubled or malformed
    // ones while the key and comment before them stay valid.
    return Frame(kAddConstrained, Cat({Str("ssh-ed25519"), key.AgentFields(), Str(comment), constraints}));
}

// The data ssh signs for the host-bound public-key method.
Bytes UserAuth(const Bytes& sessionId, const std::string& user, const Key& key, const Key& host,
               const std::string& method = "publickey-hostbound-v00@openssh.com") {
    // The order is fixed: session id, message type 50, user, service, method, a true flag,
    // algorithm and key blob. The key named here should be the one asked to sign.
    Bytes data = Cat({Str(sessionId), {50}, Str(user), Str("ssh-connection"), Str(method), {1},
                      Str("ssh-ed25519"), Str(key.Blob())});
    // Only the host-bound method ends with the server's host key. Plain "publickey" data has none,
    // so it cannot show which host the signature is meant for.
    if (method == "publickey-hostbound-v00@openssh.com") Append(data, Str(host.Blob()));
    return data;
}
Bytes SignRequest(const Key& key, const Bytes& data) {
    return Frame(kSignRequest, Cat({Str(key.Blob()), Str(data), U32(0)}));
}
bool Signs(const Key& key, const Bytes& data, CAgentConnection& connection) {
    const Bytes reply = Answer(SignRequest(key, data), connection);
    // A refusal is exactly five bytes, so it yields false. The size is tested first so that an
    // empty reply is not indexed.
    return reply.size() > 5 && reply[4] == 14;
}

// The blobs of an identity list reply, in order.
std::vector<Bytes> Listed(CAgentConnection& connection) {
    const Bytes reply = Answer(Frame(kRequestIdentities, {}), connection);
    std::vector<Bytes> blobs;
    EXPECT_GE(reply.size(), 9u);
    if (reply.size() < 9 || reply[4] != 12) return blobs;
    // Skips the length (4), the type (1) and the key count (4). The count is not used; the walk
    // runs until the bytes give out.
    size_t pos = 9;
    // Reads one length-prefixed string and moves past it; a null argument skips the string. On
    // failure the position stays where it was.
    auto take = [&](Bytes* out) {
        if (pos + 4 > reply.size()) return false;
        const uint32_t n = (uint32_t(reply[pos]) << 24) | (uint32_t(reply[pos + 1]) << 16) |
                           (uint32_t(reply[pos + 2]) << 8) | reply[pos + 3];
        // Compares with what is left instead of adding to the position, so a huge length cannot
        // wrap. The check above has already made sure the subtraction does not go below zero.
        if (n > reply.size() - pos - 4) return false;
        if (out) out->assign(reply.begin() + long(pos + 4), reply.begin() + long(pos + 4 + n));
        pos += 4 + n;
        return true;
    };
    for (;;) {
        Bytes blob;
        // Each entry is a blob followed by a comment. A blob whose comment is missing is dropped,
        // and running out of bytes is the normal way to end.
        if (!take(&blob) || !take(nullptr)) break;
        blobs.push_back(blob);
    }
    return blobs;
}

// What a connection holds, to compare before and after.
std::vector<Bytes> Bindings(const CAgentConnection& connection) {
    // Copies the bytes rather than keeping references, so a snapshot taken before a request stays
    // as it was whatever the request does to the connection.
    std::vector<Bytes> out;
    for (int i = 0; i < connection.BindingCount(); ++i) {
        const SessionBinding& b = connection.Binding(i);
        Bytes one(b.hostKey, b.hostKey + b.hostKeyLength);
        one.insert(one.end(), b.sessionId, b.sessionId + b.sessionIdLength);
        one.push_back(b.forwarding ? 1 : 0);
        out.push_back(one);
    }
    return out;
}

class Destinations : public ::testing::Test {
protected:
    // The agent core is shared by the whole process, so keys left by another test would show up in
    // the lists here. The removal in TearDown protects the tests that run afterwards in the same
    // way.
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }

    Bytes StoreList() {
        // A new connection has no bindings, and an unbound one is shown destination-restricted
        // keys too. The reply therefore reveals any wrongly added key, and it can be compared byte
        // for byte, comments included.
        CAgentConnection none;
        return Answer(Frame(kRequestIdentities, {}), none);
    }

    // Keys given to the agent, while the three below only play servers. The fills all differ, so
    // no two keys share a blob.
    const Key user{0x11}, other{0x22};
    const Key host1{0x31}, host2{0x32}, host3{0x33};
};

// --- Extension requests ------------------------------------------------------

TEST_F(Destinations, QueryNamesTheExtensions) {
    CAgentConnection connection;
    // The reply repeats the name of the request and then lists the supported extensions, "query"
    // itself among them.
    EXPECT_EQ(Answer(Frame(kExtension, Str("query")), connection),
              Frame(kExtensionResponse, Cat({Str("query"), Str("query"), Str("session-bind@openssh.com")})));
    // A query with data after its name is a request of ours that failed.
    EXPECT_EQ(Answer(Frame(kExtension, Cat({Str("query"), {0}})), connection), Status(kExtensionFailure));
}

TEST_F(Destinations, UnknownOrUnreadableExtensionsGetThePlainFailure) {
    CAgentConnection connection;
    // The first three show that names match exactly, in case and in length. The last three have no
    // readable name: nothing at all, a cut length, and a length of 9 with one byte behind it. Type
    // 5 sets these apart from a known extension that failed, which gets 28.
    for (const Bytes& body : {Str("no-such@example.com"), Str("Query"), Str("session-bind@openssh.co"), Bytes(),
                              Bytes{0, 0, 0}, Bytes{0, 0, 0, 9, 'q'}}) {
        EXPECT_EQ(Answer(Frame(kExtension, body), connection), Status(5));
    }
    EXPECT_EQ(connection.BindingCount(), 0);
}

// --- Session binding ---------------------------------------------------------

TEST_F(Destinations, BindsAreRecordedPerConnection) {
    CAgentConnection a, b;
    // The forwarding bind has to come first, since a bind for authentication closes the connection
    // to further binds.
    EXPECT_EQ(Answer(Bind(host1, SessionId(1), true), a), kSuccess);
    EXPECT_EQ(Answer(Bind(host2, SessionId(2), false), a), kSuccess);
    ASSERT_EQ(a.BindingCount(), 2);
    EXPECT_TRUE(a.Binding(0).forwarding);
    EXPECT_FALSE(a.Binding(1).forwarding);
    // The host key is held as the bare blob, without the string length it had in the request.
    EXPECT_EQ(Bytes(a.Binding(1).hostKey, a.Binding(1).hostKey + a.Binding(1).hostKeyLength), host2.Blob());
    EXPECT_EQ(b.BindingCount(), 0);
    // The same session on another connection binds there too.
    EXPECT_EQ(Answer(Bind(host2, SessionId(2), false), b), kSuccess);
}

TEST_F(Destinations, HostileBindsLeaveTheBindingsAsTheyWere) {
    CAgentConnection connection;
    // This first bind must be a forwarding one. After a bind for authentication every row below
    // would be refused for that reason alone and would prove nothing about its own defect.
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), true), connection), kSuccess);
    const std::vector<Bytes> before = Bindings(connection);

    // Would be accepted as it stands, with a fresh session id and a valid signature, so each row
    // made from it fails for the one thing changed.
    const Bytes good = BindData(host2, SessionId(2), false);
    std::vector<std::pair<std::string, Bytes>> table;
    // Every truncation of a good bind.
    for (size_t cut = 0; cut < good.size(); ++cut)
        table.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + long(cut))});
    Bytes flipped = host2.Sign(SessionId(2));
    // The last byte belongs to the 64 signature bytes, so the blob still parses and only the
    // verification can fail.
    flipped.back() ^= 1;
    table.push_back({"signature that does not verify", BindData(host2, SessionId(2), false, &flipped)});
    const Bytes byOther = host3.Sign(SessionId(2));
    table.push_back({"signature by another host key", BindData(host2, SessionId(2), false, &byOther)});
    const Bytes overOther = host2.Sign(SessionId(3));
    table.push_back({"signature over another session", BindData(host2, SessionId(2), false, &overOther)});
    // The host key differs from the held binding's and the signature is valid, so the session id
    // alone is what repeats.
    table.push_back({"repeated session identifier", BindData(host2, SessionId(1), false)});
    table.push_back({"empty session identifier", BindData(host2, Bytes(), false)});
    // The signature covers all 257 bytes and verifies; only the length is at fault.
    table.push_back({"session identifier too long", BindData(host2, Bytes(257, 7), false)});
    // Drops the flag, which is the last byte, and puts a 2 in its place.
    table.push_back({"flag neither 0 nor 1", Cat({Bytes(good.begin(), good.end() - 1), {2}})});
    table.push_back({"a byte after the flag", Cat({good, {0}})});
    // A host key of a type we do not read cannot be checked.
    const Bytes strange = Cat({Str("ssh-ed448"), Str(Bytes(57, 1))});
    table.push_back({"host key we do not read",
                     Cat({Str(strange), Str(SessionId(2)), Str(host2.Sign(SessionId(2))), {0}})});
    for (const auto& row : table) {
        EXPECT_EQ(Answer(BindRequest(row.second), connection), Status(kExtensionFailure)) << row.first;
        // Compared after every row, so a bind that slips in is reported under the row that caused
        // it.
        EXPECT_EQ(Bindings(connection), before) << row.first;
    }
}

TEST_F(Destinations, NothingBindsAfterABindForAuthentication) {
    CAgentConnection connection;
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), false), connection), kSuccess);
    EXPECT_EQ(Answer(Bind(host2, SessionId(2), false), connection), Status(kExtensionFailure));
    // Asking for forwarding does not help: the earlier bind with flag 0 ends the chain for both
    // kinds.
    EXPECT_EQ(Answer(Bind(host2, SessionId(2), true), connection), Status(kExtensionFailure));
    EXPECT_EQ(connection.BindingCount(), 1);
}

TEST_F(Destinations, AChainOfBindsIsBounded) {
    CAgentConnection connection;
    for (int i = 0; i < CAgentConnection::kMaxBindings; ++i)
        ASSERT_EQ(Answer(Bind(host1, SessionId(static_cast<unsigned char>(i + 1)), true), connection), kSuccess);
    const std::vector<Bytes> before = Bindings(connection);
    // Hundreds more, each refused.
    for (int i = 0; i < 300; ++i) {
        // The ids run from 100 to 199 and come round three times, which fits an unsigned char, and
        // the flag alternates. Host, signature and flag are all valid, so it is the full chain
        // that refuses them.
        EXPECT_EQ(Answer(Bind(host2, SessionId(static_cast<unsigned char>(100 + i % 100)), i % 2 == 0), connection),
                  Status(kExtensionFailure));
    }
    EXPECT_EQ(Bindings(connection), before);
}

// --- Adding keys with destination constraints --------------------------------

TEST_F(Destinations, AConstrainedAddIsTakenWithItsRules) {
    CAgentConnection connection;
    ASSERT_EQ(Answer(AddConstrained(user, DestinationConstraint({Rule(FromHere(), To("host1", host1)),
                                                                 Rule(From("host1", host1), To("host2", host2, "al*"))})),
                     connection),
              kSuccess);
    ASSERT_EQ(Listed(connection), std::vector<Bytes>{user.Blob()});
    // The key pointer read below points into the agent's store, so the lock object lives until the
    // end of the test.
    CSingleLock lock(GetAgentCore()->m_lock);
    const UserKey* key = static_cast<const UserKey*>(CountedTreeElementAt(GetAgentCore()->m_ssh2Keys, 0));
    ASSERT_NE(key->destination, nullptr);
    ASSERT_EQ(key->destination->ruleCount, 2);
    char* text = DestinationConstraintText(*key->destination);
    // A rule from this machine shows its destination alone, one from another host as from>to, and
    // a user pattern goes before the destination with an @.
    EXPECT_STREQ(text, "host1, host1>al*@host2");
    // The text is allocated for the caller, who has to release it.
    FreeMemory(text);
    // The key list shows it before the comment.
    CStringArray lines;
    GetAgentCore()->BuildKeyListText(lines);
    ASSERT_EQ(lines.GetSize(), 1);
    const std::string line = lines.GetAt(0).GetString();
    const std::string tail = "\trestricted to host1, host1>al*@host2; user key";
    // Stops the test on a short line: the unsigned subtraction below would wrap, and substr would
    // throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

TEST_F(Destinations, HostileConstraintsRefuseTheWholeAddAndLeaveTheStore) {
    CAgentConnection connection;
    // A plain key is held first, so the comparisons can also catch a refused add that drops or
    // alters what was there.
    ASSERT_EQ(Answer(Frame(17, Cat({Str("ssh-ed25519"), other.AgentFields(), Str("held")})), connection), kSuccess);
    const Bytes before = StoreList();

    const Bytes good = DestinationConstraint({Rule(FromHere(), To("host1", host1))});
    std::vector<std::pair<std::string, Bytes>> table;
    // Starts at 1 because a cut at 0 would leave no constraint at all, which is not a truncated
    // one.
    for (size_t cut = 1; cut < good.size(); ++cut)
        table.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + long(cut))});
    std::vector<Bytes> many;
    // Each rule is valid by itself, and one alone makes up the good constraint above, so only
    // their number is at fault.
    for (int i = 0; i < 300; ++i) many.push_back(Rule(FromHere(), To("host1", host1)));
    table.push_back({"hundreds of hops", DestinationConstraint(many)});
    // Parentheses matter here: they make kMaxHopHostKeys + 1 copies of one pair, one more than a
    // hop may carry.
    std::vector<std::pair<Bytes, int>> keys(kMaxHopHostKeys + 1, {host1.Blob(), 0});
    table.push_back({"too many host keys", DestinationConstraint({Rule(FromHere(), Hop("", "host1", keys))})});
    table.push_back({"no rules", DestinationConstraint({})});
    table.push_back({"a from user", DestinationConstraint({Rule(Hop("bob", "", {}), To("host1", host1))})});
    table.push_back({"no to host name", DestinationConstraint({Rule(FromHere(), Hop("", "", {{host1.Blob(), 0}}))})});
    table.push_back({"no to host keys", DestinationConstraint({Rule(FromHere(), Hop("", "host1", {}))})});
    table.push_back({"a from host without keys", DestinationConstraint({Rule(Hop("", "host1", {}), To("host2", host2))})});
    table.push_back({"from keys without a host", DestinationConstraint({Rule(Hop("", "", {{host1.Blob(), 0}}), To("host2", host2))})});
    table.push_back({"is-CA neither 0 nor 1", DestinationConstraint({Rule(FromHere(), Hop("", "host1", {{host1.Blob(), 2}}))})});
    // The type name is known, but the point is 5 bytes long instead of 32.
    table.push_back({"a host key that does not read",
                     DestinationConstraint({Rule(FromHere(), Hop("", "host1", {{Cat({Str("ssh-ed25519"), Str(B("short"))}), 0}}))})});
    table.push_back({"a host certificate as a host key",
                     DestinationConstraint({Rule(FromHere(), Hop("", "host1", {{Cat({Str("ssh-ed25519-cert-v01@openssh.com"), Str(B("x"))}), 0}}))})});
    // The explicit length keeps the zero byte; built from the literal alone, the name would end at
    // "ho".
    table.push_back({"a zero byte in a host name", DestinationConstraint({Rule(FromHere(), To(std::string("ho\0st", 5), host1))})});
    // Built by hand because Rule has no place for extra bytes. The outer length counts the added
    // byte, so the framing itself is correct.
    table.push_back({"bytes after a rule's reserved field",
                     DestinationConstraint({Str(Cat({FromHere(), To("host1", host1), Str(Bytes()), {0}}))})});
    table.push_back({"the constraint twice", Cat({good, good})});
    table.push_back({"another extension name", Cat({{255}, Str("restrict-destination-v01@openssh.com"), Str(Bytes())})});
    for (const auto& row : table) {
        EXPECT_EQ(Answer(AddConstrained(user, row.second), connection), Status(5)) << row.first;
        EXPECT_EQ(StoreList(), before) << row.first;
    }
    // Nor does a constraint change a held key when refused.
    EXPECT_EQ(Answer(AddConstrained(other, Cat({good, {9}})), connection), Status(5));
    CSingleLock lock(GetAgentCore()->m_lock);
    // The key is read directly because an identity list carries only blobs and comments. Had the
    // valid constraint been attached before the trailing 9 was refused, the list would look the
    // same.
    const UserKey* held = static_cast<const UserKey*>(CountedTreeElementAt(GetAgentCore()->m_ssh2Keys, 0));
    EXPECT_EQ(held->destination, nullptr);
}

// --- Listing and signing along the hops --------------------------------------

TEST_F(Destinations, AKeySignsOnlyItsOwnSessionsAuthenticationOnAPermittedHop) {
    CAgentConnection setup;
    // The rule names a user, so the signing checks below can tell a wrong user from a wrong host.
    ASSERT_EQ(Answer(AddConstrained(user, DestinationConstraint({Rule(FromHere(), To("host1", host1, "alice"))})),
                     setup),
              kSuccess);
    // No binding: listed (a client on this host), but signs nothing.
    CAgentConnection unbound;
    EXPECT_EQ(Listed(unbound), std::vector<Bytes>{user.Blob()});
    // The same data is signed below once the session is bound, so here only the missing binding
    // refuses it.
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "alice", user, host1), unbound));
    EXPECT_FALSE(Signs(user, B("a file to sign"), unbound));

    CAgentConnection toHost1;
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), false), toHost1), kSuccess);
    EXPECT_EQ(Listed(toHost1), std::vector<Bytes>{user.Blob()});
    // The one request that meets every condition: the data carries the bound session and host key,
    // and the user fits the rule. Each refusal after it changes a single thing or signs other
    // data.
    EXPECT_TRUE(Signs(user, UserAuth(SessionId(1), "alice", user, host1), toHost1));
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "bob", user, host1), toHost1));  // another user
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(2), "alice", user, host1), toHost1));  // another session
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "alice", user, host2), toHost1));  // another host key
    // The plain method carries no host key to compare with the binding, so it is refused although
    // session and user are right.
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "alice", user, host1, "publickey"), toHost1));
    EXPECT_FALSE(Signs(user, Cat({UserAuth(SessionId(1), "alice", user, host1), {0}}), toHost1));
    EXPECT_FALSE(Signs(user, B("a file to sign"), toHost1));

    // A session with a host the key may not go to: not listed, no signature.
    CAgentConnection toHost2;
    ASSERT_EQ(Answer(Bind(host2, SessionId(2), false), toHost2), kSuccess);
    // Listing follows the bindings as well, so the client is not offered a key it could not use
    // here.
    EXPECT_TRUE(Listed(toHost2).empty());
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(2), "alice", user, host2), toHost2));
}

TEST_F(Destinations, EveryHopOfAForwardedChainMustBePermitted) {
    CAgentConnection setup;
    // onward: here to host1, host1 to host2. first: here to host1 only.
    ASSERT_EQ(Answer(AddConstrained(user, DestinationConstraint({Rule(FromHere(), To("host1", host1)),
                                                                 Rule(From("host1", host1), To("host2", host2))})),
                     setup),
              kSuccess);
    // This key may reach host1 but has no rule that starts there, which is what sets the two keys
    // apart below.
    ASSERT_EQ(Answer(AddConstrained(other, DestinationConstraint({Rule(FromHere(), To("host1", host1))})), setup),
              kSuccess);

    // Forwarded into host1, nothing of its own bound yet: only the key that
    // may go on from host1 is listed, and neither signs.
    CAgentConnection forwarded;
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), true), forwarded), kSuccess);
    EXPECT_EQ(Listed(forwarded), std::vector<Bytes>{user.Blob()});
    // The data fits the bound session and host1 is a permitted destination, but that session was
    // bound for forwarding and not for authentication.
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "u", user, host1), forwarded));
    EXPECT_FALSE(Signs(user, B("a file to sign on host1"), forwarded));

    // ssh on host1 binds its session with host2.
    ASSERT_EQ(Answer(Bind(host2, SessionId(2), false), forwarded), kSuccess);
    EXPECT_EQ(Listed(forwarded), std::vector<Bytes>{user.Blob()});
    // Both hops find a rule: here to host1 by the first, host1 to host2 by the second. The data
    // must name the last session bound, 2, and its host key.
    EXPECT_TRUE(Signs(user, UserAuth(SessionId(2), "u", user, host2), forwarded));
    // The first hop is permitted for this key, but none of its rules leads on from host1, so the
    // second one fails.
    EXPECT_FALSE(Signs(other, UserAuth(SessionId(2), "u", other, host2), forwarded));

    // host1 to host3 is no rule's hop; nor is a chain that starts elsewhere.
    CAgentConnection toHost3;
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), true), toHost3), kSuccess);
    ASSERT_EQ(Answer(Bind(host3, SessionId(3), false), toHost3), kSuccess);
    EXPECT_TRUE(Listed(toHost3).empty());
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(3), "u", user, host3), toHost3));
    // Visits the same two hosts in the opposite order. Neither here to host2 nor host2 to host1 is
    // a rule, so it is not enough that both hosts appear in the rules.
    CAgentConnection viaHost2;
    ASSERT_EQ(Answer(Bind(host2, SessionId(2), true), viaHost2), kSuccess);
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), false), viaHost2), kSuccess);
    EXPECT_FALSE(Signs(user, UserAuth(SessionId(1), "u", user, host1), viaHost2));
}

TEST_F(Destinations, UnconstrainedKeysAreUnchanged) {
    CAgentConnection connection;
    ASSERT_EQ(Answer(Frame(17, Cat({Str("ssh-ed25519"), other.AgentFields(), Str("free")})), connection), kSuccess);
    // A forwarding bind is the state in which a restricted key signs nothing, so it shows best
    // that a key without constraints ignores the bindings.
    ASSERT_EQ(Answer(Bind(host1, SessionId(1), true), connection), kSuccess);
    EXPECT_EQ(Listed(connection), std::vector<Bytes>{other.Blob()});
    EXPECT_TRUE(Signs(other, B("anything"), connection));
}

// A request with no connection (the WM_COPYDATA channel) has nothing bound.
TEST_F(Destinations, ARequestWithoutAConnectionIsUnbound) {
    CAgentConnection setup;
    ASSERT_EQ(Answer(AddConstrained(user, DestinationConstraint({Rule(FromHere(), To("host1", host1))})), setup),
              kSuccess);
    // Set up by hand because Answer always passes a connection, and this test needs the call
    // without one.
    Bytes buffer(kAgentMaxMessageLength, 0);
    const Bytes bind = Bind(host1, SessionId(1), false);
    std::copy(bind.begin(), bind.end(), buffer.begin());
    ASSERT_EQ(GetAgentCore()->AnswerRequest(buffer.data(), kAgentMaxMessageLength), 5);
    EXPECT_EQ(buffer[4], kExtensionFailure);  // nothing to bind
    const Bytes sign = SignRequest(user, UserAuth(SessionId(1), "u", user, host1));
    // Clears what the bind and its reply left behind, so the second request starts from a clean
    // buffer as the first did.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(sign.begin(), sign.end(), buffer.begin());
    ASSERT_EQ(GetAgentCore()->AnswerRequest(buffer.data(), kAgentMaxMessageLength), 5);
    // The key itself is held, but with no binding a restricted key signs nothing, so the reply is
    // the plain failure and not the extension failure seen above.
    EXPECT_EQ(buffer[4], 5);
}

}  // namespace
