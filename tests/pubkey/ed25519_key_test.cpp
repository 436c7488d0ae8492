// The "ssh-ed25519" key table: its blobs and fields against OpenSSL's
// Ed25519, the hostile inputs it refuses, and the agent's add, list, sign
// and remove messages with real keys (signatures verified by OpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "framework/base/cstring.h"
#include "pubkey/ed25519_key.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "pubkey/wire_cursor.h"

namespace {

// Tests one key algorithm table through its own entries and then through the agent, with OpenSSL
// as the independent reference. NewKey draws a seed and lets OpenSSL derive the point; PublicBlob
// and AgentFields turn the pair into wire bytes, and Create or fromAgentFields loads them. What
// the table gives back is compared with those same bytes or verified by OsslVerify. Byte arrays
// from the table go through Returned, which copies and frees them, while loaded keys go back
// through freeKey. The agent tests send the same fields as framed messages to a core whose key
// store is emptied around each test.
const KeyAlgorithm& kAlg = kSshEd25519Algorithm;

struct OsslEd25519 {
    // Both are 32 bytes: the private seed, and the encoded public point that OpenSSL derived from
    // it.
    Bytes seed, point;
};

// A key made by OpenSSL; firstByte < 0 leaves the seed's first byte random.
OsslEd25519 NewKey(int firstByte = -1) {
    OsslEd25519 key;
    key.seed = RandomBytes(32);
    // Set before the point is derived, so the pair still matches after the first byte is forced.
    if (firstByte >= 0) key.seed[0] = static_cast<unsigned char>(firstByte);
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), 32));
    key.point.resize(32);
    size_t length = 32;
    // A fatal ASSERT returns without a value and does not compile in a function that returns a
    // key, so this check can only be an EXPECT.
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), key.point.data(), &length), 1);
    return key;
}

// 4 + 11 + 4 + 32 = 51 bytes.
Bytes PublicBlob(const Bytes& point) { return Cat({Str("ssh-ed25519"), Str(point)}); }
// The point travels twice, alone and again behind the seed in the 64-byte private string, which
// makes 4 + 32 + 4 + 64 = 104 bytes. The refusal tests below make the two copies, or the seed and
// the point, disagree.
Bytes AgentFields(const OsslEd25519& k) { return Cat({Str(k.point), Str(Cat({k.seed, k.point}))}); }

// Verifies with OpenSSL alone, so a mistake shared by the table's own sign and verify entries
// would still show.
bool OsslVerify(const Bytes& point, const Bytes& data, const Bytes& signatureBlob) {
    // string "ssh-ed25519", string 64 bytes
    const Bytes prefix = Cat({Str("ssh-ed25519"), U32(64)});
    // The prefix is 4 + 11 + 4 = 19 bytes, so only a blob of exactly 83 passes. The size is
    // compared first because std::equal reads 19 bytes of the blob without knowing where it ends.
    if (signatureBlob.size() != prefix.size() + 64 || !std::equal(prefix.begin(), prefix.end(), signatureBlob.begin())) {
        return false;
    }
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), 32));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument stays null and the message goes in
    // whole through the one-shot call.
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(context, signatureBlob.data() + prefix.size(), 64, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// Takes ownership: the array is copied and then released with FreeMemory, so the caller must not
// use the pointer again.
Bytes Take(unsigned char* bytes, int length) {
    Bytes out(bytes, bytes + length);
    FreeMemory(bytes);
    return out;
}

// The new byte array an entry returns with its length.
template <class Call>
Bytes Returned(Call call) {
    // A null result becomes an empty array, so a refused call fails the comparison with the
    // expected bytes instead of being read.
    int length = 0;
    unsigned char* bytes = call(&length);
    return bytes ? Take(bytes, length) : Bytes();
}

void* Create(const Bytes& publicBlob, const Bytes& privateBlob) {
    return kAlg.createKey(publicBlob.data(), static_cast<int>(publicBlob.size()), privateBlob.data(),
                          static_cast<int>(privateBlob.size()));
}

// Seeds whose first byte is 0x00, 0x7f, 0x80 and 0xff (an mpint reading
// would drop or refuse them) load as stored and give the same blobs back.
TEST(Ed25519Key, PpkBlobsRoundTripWhateverTheSeedsFirstByte) {
    for (int first : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        SCOPED_TRACE(first);
        const OsslEd25519 k = NewKey(first);
        const Bytes privateBlob = Str(k.seed);
        // The private blob is 36 bytes and 12 more follow it, 48 in all. Extra bytes are accepted
        // here, while a single one after the point of a public blob is refused in the hostile
        // cases below.
        void* key = Create(PublicBlob(k.point), Cat({privateBlob, Bytes(12, 0x5a)}));  // with a file's padding
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(Returned([&](int* length) { return kAlg.publicBlob(key, length); }), PublicBlob(k.point));
        EXPECT_EQ(Returned([&](int* length) { return kAlg.privateBlob(key, length); }), privateBlob);
        EXPECT_EQ(kAlg.publicBlobBits(PublicBlob(k.point).data(), static_cast<int>(PublicBlob(k.point).size())), 256);
        // Agent fields as an add request carries them.
        unsigned char fields[200];
        // With a null buffer of size 0 the entry only reports the space it needs, 104 bytes; the
        // second call then writes exactly that many.
        int needed = kAlg.toAgentFields(key, nullptr, 0);
        ASSERT_EQ(needed, 4 + 32 + 4 + 64);
        ASSERT_EQ(kAlg.toAgentFields(key, fields, sizeof fields), needed);
        EXPECT_EQ(Bytes(fields, fields + needed), AgentFields(k));
        const Bytes data = RandomBytes(100);
        // Ed25519 signatures are deterministic, which is why the later calls with other digests
        // can be compared byte for byte with this one.
        Bytes signature = Returned(
            [&](int* length) { return kAlg.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, length); });
        const int length = static_cast<int>(signature.size());
        EXPECT_TRUE(OsslVerify(k.point, data, signature));
        // One signature form: a digest choice changes nothing.
        for (SignatureHash hash : {kSha256Hash, kSha512Hash}) {
            EXPECT_EQ(Returned([&](int* n) { return kAlg.sign(key, data.data(), static_cast<int>(data.size()), hash, n); }),
                      signature);
        }
        EXPECT_EQ(kAlg.verifySignature(key, signature.data(), length, data.data(), static_cast<int>(data.size())), 1);
        // One flipped bit in the last byte spoils the signature half and leaves the name and
        // length framing intact, so the refusal comes from the verification itself and not from
        // parsing.
        signature.back() ^= 1;
        EXPECT_EQ(kAlg.verifySignature(key, signature.data(), length, data.data(), static_cast<int>(data.size())), 0);
        kAlg.freeKey(key);
    }
}

TEST(Ed25519Key, FingerprintIsMd5OfTheBlobWith256Bits) {
    const OsslEd25519 k = NewKey();
    const Bytes blob = PublicBlob(k.point);
    // Loads the public half only, which the sign and privateBlob calls further down rely on.
    void* key = kAlg.fromPublicBlob(blob.data(), static_cast<int>(blob.size()));
    ASSERT_NE(key, nullptr);
    char* text = kAlg.fingerprint(key);
    unsigned char digest[16];
    unsigned int digestLength = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &digestLength, EVP_md5(), nullptr);
    EXPECT_EQ(std::string(text), "ssh-ed25519 256 " + FingerprintHex(Bytes(digest, digest + 16)));
    FreeMemory(text);
    // The length pointer is null, so the refusal has to come before any length is written.
    EXPECT_EQ(kAlg.sign(key, blob.data(), 4, kDefaultHash, nullptr), nullptr);  // public only: cannot sign
    EXPECT_EQ(kAlg.privateBlob(key, nullptr), nullptr);
    kAlg.freeKey(key);
    EXPECT_STREQ(kAlg.name, "ssh-ed25519");
    // Compares addresses: the lookup by name must give this very table, not an equal copy.
    EXPECT_EQ(FindKeyAlgorithm("ssh-ed25519"), &kAlg);
}

// A y at or above p, and points not on the curve.
const char kNotAPoint[] = "0200000000000000000000000000000000000000000000000000000000000000";  // y = 2
// The encoding is little-endian, so the low byte 0xed comes first and the value is 2^255 - 19,
// which is p itself. The smallest y out of range is thus the one tested.
const char kYIsP[] = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

TEST(Ed25519Key, HostilePublicAndPrivateBlobsAreRefused) {
    const OsslEd25519 k = NewKey(), other = NewKey();
    const Bytes good = PublicBlob(k.point);
    // These are 32 bare bytes with no name string in front. Read as a big-endian length, the first
    // four announce 33554432 bytes where only 28 follow.
    ASSERT_EQ(kAlg.fromPublicBlob(FromHex(kNotAPoint).data(), 32), nullptr);
    // A row spoils one of the two blobs and keeps the other as it was for k, so a refusal can be
    // traced to the blob the row names.
    struct Case {
        const char* what;
        Bytes publicBlob, privateBlob;
    } cases[] = {
        {"seed of 31 bytes", good, Str(Bytes(k.seed.begin(), k.seed.end() - 1))},
        {"seed of 33 bytes", good, Str(Cat({k.seed, Bytes(1, 0)}))},
        {"seed as an mpint with a sign byte", good, Str(Cat({Bytes(1, 0), k.seed}))},
        {"empty private blob", good, Bytes()},
        {"private length beyond the blob", good, Cat({U32(32), Bytes(k.seed.begin(), k.seed.end() - 1)})},
        {"seed of another key", good, Str(other.seed)},
        {"point of 31 bytes", Cat({Str("ssh-ed25519"), Str(Bytes(k.point.begin(), k.point.end() - 1))}), Str(k.seed)},
        {"point of 33 bytes", Cat({Str("ssh-ed25519"), Str(Cat({k.point, Bytes(1, 0)}))}), Str(k.seed)},
        {"bytes after the point", Cat({good, Bytes(1, 0)}), Str(k.seed)},
        {"another name", Cat({Str("ssh-ed448"), Str(k.point)}), Str(k.seed)},
        {"y not on the curve", PublicBlob(FromHex(kNotAPoint)), Str(k.seed)},
        {"y equal to p", PublicBlob(FromHex(kYIsP)), Str(k.seed)},
        {"public blob cut", Bytes(good.begin(), good.end() - 1), Str(k.seed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Create(c.publicBlob, c.privateBlob), nullptr);
    }
    // Tries each proper prefix, 0 to 50 bytes, so a cut falls inside both length fields, the name
    // and the point. The bit count reports a bad blob as -1, not as 0.
    for (int cut = 0; cut < static_cast<int>(good.size()); cut++) {
        EXPECT_EQ(kAlg.fromPublicBlob(good.data(), cut), nullptr);
        EXPECT_EQ(kAlg.publicBlobBits(good.data(), cut), -1);
    }
}

TEST(Ed25519Key, HostileAgentFieldsAreRefusedWithTheCursorUnmoved) {
    const OsslEd25519 k = NewKey(), other = NewKey();
    // The 64-byte private string in its valid form, seed first; the 63-byte row drops its last
    // byte.
    const Bytes pair = Cat({k.seed, k.point});
    struct Case {
        const char* what;
        Bytes fields;
    } cases[] = {
        {"seed of another key", Cat({Str(k.point), Str(Cat({other.seed, k.point}))})},
        {"second public point differs", Cat({Str(k.point), Str(Cat({k.seed, other.point}))})},
        {"both points of another key", Cat({Str(other.point), Str(Cat({k.seed, other.point}))})},
        {"private part of 63 bytes", Cat({Str(k.point), Str(Bytes(pair.begin(), pair.end() - 1))})},
        {"private part of 65 bytes", Cat({Str(k.point), Str(Cat({k.seed, k.point, Bytes(1, 0)}))})},
        {"seed alone", Cat({Str(k.point), Str(k.seed)})},
        {"point of 31 bytes", Cat({Str(Bytes(k.point.begin(), k.point.end() - 1)), Str(Cat({k.seed, k.point}))})},
        {"point not on the curve", Cat({Str(FromHex(kNotAPoint)), Str(Cat({k.seed, FromHex(kNotAPoint)}))})},
        {"nothing", Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cursor points into the row's own bytes. After a refusal both its position and its
        // remaining count must be as they were here, even if the fault lies in the second string.
        WireCursor cursor = {c.fields.data(), static_cast<int32_t>(c.fields.size())};
        EXPECT_EQ(kAlg.fromAgentFields(&cursor), nullptr);
        EXPECT_EQ(cursor.position, c.fields.data());
        EXPECT_EQ(cursor.remaining, static_cast<int32_t>(c.fields.size()));
    }
    const Bytes fields = Cat({AgentFields(k), Str("comment")});
    // Stops short of the full 104 bytes, so no cut reaches the comment and every one leaves the
    // key fields incomplete.
    for (size_t cut = 0; cut < AgentFields(k).size(); cut++) {
        WireCursor cursor = {fields.data(), static_cast<int32_t>(cut)};
        EXPECT_EQ(kAlg.fromAgentFields(&cursor), nullptr) << cut;
    }
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    void* key = kAlg.fromAgentFields(&cursor);
    ASSERT_NE(key, nullptr);
    // 4 + 7 = 11 bytes stay unread: a successful load moves the cursor past the key fields and no
    // further.
    EXPECT_EQ(cursor.remaining, static_cast<int32_t>(Str("comment").size()));  // the comment is the caller's
    kAlg.freeKey(key);
}

// Big-endian. The bytes are widened to uint32_t before the shift, since a top byte of 0x80 or more
// shifted by 24 as an int would reach the sign bit. Four bytes must be present from at onwards.
uint32_t ReadUint32(const Bytes& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// The core is fetched, not owned, so it is never deleted here. Clearing its keys both before and
// after a test keeps the exact identity lists compared below free of keys left by others.
class Ed25519Agent : public ::testing::Test {
protected:
    void SetUp() override {
        core = GetAgentCore();
        core->RemoveAllKeys();
    }
    void TearDown() override { core->RemoveAllKeys(); }

    // Request and answer share one buffer, and the core is told the size of the whole buffer, so
    // only the frame's own length field says where the request ends. The 0xa5 filler makes bytes
    // past that end differ from zeros.
    Bytes Run(const Bytes& request) {
        Bytes buffer(kAgentMaxMessageLength, 0xa5);
        std::copy(request.begin(), request.end(), buffer.begin());
        int result = core->AnswerRequest(buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_GT(result, 4);
        // A negative result would make the range end before it begins; clamped to 0, it yields an
        // empty reply after the failed expectation.
        return Bytes(buffer.begin(), buffer.begin() + std::max(result, 0));
    }
    Bytes Identities() {
        // The list is a count followed by a blob and a comment string for each key.
        return Returned([&](int* length) { return core->BuildSsh2IdentityList(length); });
    }

    CAgentCore* core = nullptr;
};

// A frame length of 1 covers just the type byte, so these are complete 5-byte replies.
const Bytes kSuccess = {0, 0, 0, 1, kAgentSuccess};
const Bytes kFailure = {0, 0, 0, 1, kAgentFailure};

TEST_F(Ed25519Agent, AddListSignRemove) {
    const OsslEd25519 k = NewKey(0x80);
    for (unsigned char type : {kSsh2AddIdentity, kSsh2AddIdentityConstrained}) {
        SCOPED_TRACE(int(type));
        Bytes body = Cat({Str("ssh-ed25519"), AgentFields(k), Str("ed key")});
        if (type == kSsh2AddIdentityConstrained) body = Cat({body, Bytes(1, 1), U32(600)});  // lifetime
        Bytes reply = Run(Frame(type, body));
        // The agent may refuse constrained adds altogether, but if it accepts one, the key must
        // pass all the checks below.
        if (type == kSsh2AddIdentityConstrained && reply == kFailure) continue;  // constraints refused: fine
        ASSERT_EQ(reply, kSuccess);
        EXPECT_EQ(Identities(), Cat({U32(1), Str(PublicBlob(k.point)), Str("ed key")}));
        const Bytes data = RandomBytes(64);
        for (uint32_t flags : {0u, 2u, 4u}) {  // the RSA digest flags change nothing
            reply = Run(Frame(kSsh2SignRequest, Cat({Str(PublicBlob(k.point)), Str(data), U32(flags)})));
            ASSERT_EQ(reply[4], kSsh2SignResponse);
            // The signature blob starts after the frame length (4), the type (1) and the string
            // length (4). For 83 signature bytes the reply is 92 long.
            const Bytes signature(reply.begin() + 9, reply.end());
            EXPECT_EQ(ReadUint32(reply, 5), signature.size());
            EXPECT_TRUE(OsslVerify(k.point, data, signature));
        }
        CStringArray lines;
        core->BuildKeyListText(lines);
        ASSERT_EQ(lines.GetSize(), 1);
        // 11 characters of name, a tab, 3 digits and a tab make the 16 compared; the fingerprint
        // and comment columns are left out of this check.
        EXPECT_EQ(std::string(lines[0].GetString()).substr(0, 16), "ssh-ed25519\t256\t");
        EXPECT_EQ(Run(Frame(kSsh2RemoveIdentity, Str(PublicBlob(k.point)))), kSuccess);
        EXPECT_EQ(Identities(), U32(0));
    }
}

TEST_F(Ed25519Agent, HostileAddsLeaveTheStoreUnchanged) {
    const OsslEd25519 held = NewKey(), k = NewKey(), other = NewKey();
    ASSERT_EQ(Run(Frame(kSsh2AddIdentity, Cat({Str("ssh-ed25519"), AgentFields(held), Str("held")}))), kSuccess);
    // One key is held beforehand, so the comparison would notice a lost or altered entry as well
    // as an added one.
    const Bytes before = Identities();
    const Bytes pair = Cat({k.seed, k.point});
    // The bodies fail at different depths: an unknown name, wrong lengths, a point off the curve,
    // a seed that does not match, a missing comment, and a trailing byte after an otherwise valid
    // add.
    const std::vector<Bytes> bodies = {
        Cat({Str("ssh-ed25519"), Str(k.point), Str(Cat({other.seed, k.point})), Str("wrong seed")}),
        Cat({Str("ssh-ed25519"), Str(k.point), Str(Bytes(pair.begin() + 1, pair.end())), Str("31-byte seed")}),
        Cat({Str("ssh-ed25519"), Str(k.point), Str(Cat({Bytes(1, 0), pair})), Str("33-byte seed")}),
        Cat({Str("ssh-ed25519"), Str(FromHex(kNotAPoint)), Str(Cat({k.seed, FromHex(kNotAPoint)})), Str("no point")}),
        Cat({Str("ssh-ed25519"), AgentFields(k)}),  // no comment
        Cat({Str("ssh-ed448"), AgentFields(k), Str("unknown name")}),
        Cat({Str("ssh-ed25519"), AgentFields(held), Str("the same key again"), Bytes{2}}),  // type 17: no constraints
    };
    for (const Bytes& body : bodies) {
        EXPECT_EQ(Run(Frame(kSsh2AddIdentity, body)), kFailure);
        EXPECT_EQ(Identities(), before);
    }
}

}  // namespace
