// Real RSA and DSA keys through CAgentCore::AnswerRequest: the SSH-2 add,
// list, sign and remove messages and the SSH-1 message set, checked with
// OpenSSL (signature verification, raw RSA, MD5).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "tests/support/rsa_test_support.h"

namespace {


// Message bodies built from OpenSSL keys are framed with a type byte and handed to
// CAgentCore::AnswerRequest, which writes its reply over the request in the same buffer. The reply
// is then compared byte for byte or checked with OpenSSL. The body builders mirror the wire
// layouts: an add carries the private numbers, while list entries, sign or challenge requests and
// removals name a key by its public half. The tests work on the one core that GetAgentCore
// returns, so the fixture empties it before and after each of them; the exact list comparisons
// depend on that.
uint32_t ReadUint32(const Bytes& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

const OsslDsa& Dsa1024() {
    // The static local makes the slow parameter generation happen once, and later callers get the
    // same key.
    static OsslDsa key = GenerateDsa(1024, 160);
    return key;
}

struct Reply {
    int result;
    Bytes bytes;  // the first result bytes of the buffer
};

class AgentKeys : public ::testing::Test {
protected:
    // The core is not owned by the fixture and outlives the test, so keys left behind would show
    // up in the next test's lists.
    void SetUp() override {
        core = GetAgentCore();
        core->RemoveAllKeys();
    }
    void TearDown() override { core->RemoveAllKeys(); }

    // The request in a heap block of exactly a stream channel's buffer size.
    Reply Run(const Bytes& request) {
        // The filler is non-zero so that a read past the end of the message meets junk, not zeros
        // that could pass for an empty field. The request must fit in the buffer, as the copy
        // below does not check its size.
        Bytes buffer(kAgentMaxStreamMessageLength, 0xa5);
        std::copy(request.begin(), request.end(), buffer.begin());
        // The size passed is that of the whole buffer, not of the request, so only the length
        // field inside the message tells the core where the request ends. The result counts the
        // reply bytes, length field included.
        int result = core->AnswerRequest(buffer.data(), static_cast<int>(buffer.size()));
        Reply reply;
        reply.result = result;
        // With a result of zero or less the bytes stay empty, so a comparison with kSuccess or
        // kFailure fails instead of matching leftovers of the request.
        if (result > 0) {
            reply.bytes.assign(buffer.begin(), buffer.begin() + result);
        }
        return reply;
    }

    // Sends a list request without a body and strips the reply's header. What comes back starts
    // with the four-byte key count, followed by the entries. The smallest reply is 9 bytes: 4 of
    // length, 1 of type and 4 of count.
    Bytes List(unsigned char type) {
        Reply reply = Run(Frame(type, Bytes()));
        EXPECT_GE(reply.result, 9);
        // The length field does not count itself: an empty list gives a result of 9 and a field of
        // 5.
        EXPECT_EQ(ReadUint32(reply.bytes, 0), static_cast<uint32_t>(reply.result - 4));
        // The answer's type is one above the request's: 1 is answered by 2, and 11 by 12.
        EXPECT_EQ(reply.bytes[4], type + 1);
        return Bytes(reply.bytes.begin() + 5, reply.bytes.end());
    }

    CAgentCore* core = nullptr;
};

// SSH-2 add bodies.
Bytes AddRsaBody(const OsslRsa& key, const std::string& comment) {
    Bytes body;
    AppendString(&body, "ssh-rsa");
    Bytes fields = RsaAgentFields(key);
    body.insert(body.end(), fields.begin(), fields.end());
    AppendString(&body, comment);
    return body;
}

// The public half only, in the order p, q, g, y. The same bytes appear in the list reply and
// select the key in a sign request.
Bytes DsaBlob(const OsslDsa& key) {
    Bytes blob;
    AppendString(&blob, "ssh-dss");
    for (const BIGNUM* x : {key.p.get(), key.q.get(), key.g.get(), key.y.get()}) {
        AppendMpint(&blob, x);
    }
    return blob;
}

// A caller can replace q alone; the other numbers stay those of the real key, so a refusal can
// only come from q.
Bytes AddDsaBody(const OsslDsa& key, const std::string& comment, const BIGNUM* q = nullptr) {
    Bytes body;
    AppendString(&body, "ssh-dss");
    // The private x follows the four public numbers, so the body begins with the same bytes as
    // DsaBlob.
    const BIGNUM* numbers[] = {key.p.get(), q ? q : key.q.get(), key.g.get(), key.y.get(), key.x.get()};
    for (const BIGNUM* x : numbers) {
        AppendMpint(&body, x);
    }
    AppendString(&body, comment);
    return body;
}

Bytes SignBody(const Bytes& blob, const Bytes& data) {
    Bytes body;
    AppendString(&body, blob.data(), blob.size());
    AppendString(&body, data.data(), data.size());
    AppendUint32(&body, 0);  // flags
    return body;
}

// The signature blob of a type 14 reply.
Bytes SignatureOf(const Reply& reply) {
    // The 9 bytes in front of the blob are the message length (4), the type (1) and the blob's own
    // length (4). EXPECT does not leave the function, so the return below is what keeps a short
    // failure reply from being indexed.
    EXPECT_GT(reply.result, 9);
    if (reply.result <= 9) return Bytes();
    EXPECT_EQ(reply.bytes[4], 14);
    EXPECT_EQ(ReadUint32(reply.bytes, 5), static_cast<uint32_t>(reply.result - 9));
    return Bytes(reply.bytes.begin() + 9, reply.bytes.end());
}

TEST_F(AgentKeys, Ssh2AddListSignRemove) {
    const OsslRsa& rsa1 = CachedRsa(1024);
    const OsslRsa& rsa2 = CachedRsa(2048);
    const OsslDsa& dsa = Dsa1024();
    // The keys go in as 2048-bit RSA, 1024-bit RSA, DSA, which is not the order expected from the
    // list, so a list kept in order of arrival would fail.
    EXPECT_EQ(Run(Frame(17, AddRsaBody(rsa2, "rsa two"))).bytes, kSuccess);
    EXPECT_EQ(Run(Frame(17, AddRsaBody(rsa1, "rsa one"))).bytes, kSuccess);
    EXPECT_EQ(Run(Frame(17, AddDsaBody(dsa, "dsa"))).bytes, kSuccess);
    // A held key added again takes the new comment; it is held once.
    EXPECT_EQ(Run(Frame(17, AddRsaBody(rsa1, "again"))).bytes, kSuccess) << "duplicate";

    // dss first; the two RSA keys share e, so the shorter n (its mpint
    // length field is smaller) comes next.
    Bytes expected;
    // Four adds succeeded but the count is 3, because the repeated key replaced its own entry.
    AppendUint32(&expected, 3);
    for (const auto& entry : {std::make_pair(DsaBlob(dsa), std::string("dsa")),
                              std::make_pair(RsaPublicBlob(rsa1), std::string("again")),
                              std::make_pair(RsaPublicBlob(rsa2), std::string("rsa two"))}) {
        AppendString(&expected, entry.first.data(), entry.first.size());
        AppendString(&expected, entry.second);
    }
    EXPECT_EQ(List(11), expected);

    const Bytes data = BytesOf("session data to sign");
    Bytes rsaSignature = SignatureOf(Run(Frame(13, SignBody(RsaPublicBlob(rsa2), data))));
    // The signature blob starts with a 4-byte length, the 7 letters of ssh-rsa and another 4-byte
    // length, so the RSA number itself begins at offset 15.
    ASSERT_GT(rsaSignature.size(), 15u);
    EXPECT_TRUE(OsslRsaVerify(rsa2, data, Bytes(rsaSignature.begin() + 15, rsaSignature.end())));
    Bytes dsaSignature = SignatureOf(Run(Frame(13, SignBody(DsaBlob(dsa), data))));
    // A DSA signature is 15 bytes of header, as ssh-dss also has 7 letters, plus r and s at 20
    // bytes each for the 160-bit q: 15 + 40 = 55. So r fills bytes 15 to 34 and s bytes 35 to 54.
    ASSERT_EQ(dsaSignature.size(), 55u);
    EXPECT_TRUE(OsslDsaVerify(dsa, data, Bytes(dsaSignature.begin() + 15, dsaSignature.begin() + 35),
                              Bytes(dsaSignature.begin() + 35, dsaSignature.end())));

    Bytes removeBody;
    Bytes rsa1Blob = RsaPublicBlob(rsa1);
    AppendString(&removeBody, rsa1Blob.data(), rsa1Blob.size());
    EXPECT_EQ(Run(Frame(18, removeBody)).bytes, kSuccess);
    // The second removal must fail, which shows that the first one really took the key out and
    // that an unknown key is reported, not ignored.
    EXPECT_EQ(Run(Frame(18, removeBody)).bytes, kFailure);
    EXPECT_EQ(Run(Frame(13, SignBody(rsa1Blob, data))).bytes, kFailure);
    EXPECT_EQ(ReadUint32(List(11), 0), 2u);

    EXPECT_EQ(Run(Frame(19, Bytes())).bytes, kSuccess);
    // Run is used here instead of List so that the header is compared as well: length 5, type 12,
    // count 0.
    Reply empty = Run(Frame(11, Bytes()));
    EXPECT_EQ(empty.bytes, (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
    EXPECT_EQ(empty.result, 9);
}

TEST_F(AgentKeys, Ssh2AddRefusesBrokenKeys) {
    const OsslRsa& rsa = CachedRsa(1024);
    OsslRsa broken;
    broken.n = Bn(rsa.n.get());
    // Adding 2 keeps n odd, so a mere parity check would not notice; only comparing n with p*q
    // does.
    BN_add_word(broken.n.get(), 2);
    broken.e = Bn(rsa.e.get());
    broken.d = Bn(rsa.d.get());
    broken.p = Bn(rsa.p.get());
    broken.q = Bn(rsa.q.get());
    broken.iqmp = Bn(rsa.iqmp.get());
    EXPECT_EQ(Run(Frame(17, AddRsaBody(broken, "p*q != n"))).bytes, kFailure);
    BnPtr one = BnFromWord(1);
    // Signature values must lie strictly between 0 and q, so with q = 1 no valid signature exists.
    EXPECT_EQ(Run(Frame(17, AddDsaBody(Dsa1024(), "q = 1", one.get()))).bytes, kFailure);
    // Four zero bytes are a bare count of 0: neither refused key left an entry behind.
    EXPECT_EQ(List(11), (Bytes{0, 0, 0, 0}));
}

// SSH-1 bodies.
Bytes Ssh1AddBody(const OsslRsa& key, const std::string& comment, const BIGNUM* e = nullptr) {
    Bytes body;
    AppendUint32(&body, static_cast<uint32_t>(BN_num_bits(key.n.get())));
    // The coefficient comes before the primes, and n before e. The public form below has e first,
    // so the two layouts cannot share a prefix.
    const BIGNUM* numbers[] = {key.n.get(), e ? e : key.e.get(), key.d.get(), key.iqmp.get(), key.p.get(), key.q.get()};
    for (const BIGNUM* x : numbers) {
        AppendSsh1Integer(&body, x);
    }
    AppendString(&body, comment);
    return body;
}

// This form opens each SSH-1 list entry and each challenge, and is the whole key part of a
// removal.
Bytes Ssh1PublicForm(const OsslRsa& key, const BIGNUM* e = nullptr) {
    Bytes form;
    AppendUint32(&form, static_cast<uint32_t>(BN_num_bits(key.n.get())));
    AppendSsh1Integer(&form, e ? e : key.e.get());
    AppendSsh1Integer(&form, key.n.get());
    return form;
}

Bytes ChallengeBody(const OsslRsa& key, const BIGNUM* challenge, const Bytes& session, uint32_t responseType,
                    const BIGNUM* e = nullptr) {
    // The session identifier goes in as raw bytes with no length of its own, so the response type
    // is found only by its fixed distance from the challenge.
    Bytes body = Ssh1PublicForm(key, e);
    AppendSsh1Integer(&body, challenge);
    body.insert(body.end(), session.begin(), session.end());
    AppendUint32(&body, responseType);
    return body;
}

// MD5 of the 32 low-order bytes of challenge^d mod n (OpenSSL's raw RSA)
// and the session identifier.
Bytes ExpectedResponse(const OsslRsa& key, const BIGNUM* challenge, const Bytes& session) {
    BnPtr plain = OsslRsaRawPrivate(key, challenge);
    // Only the low 256 bits count. The padding then restores leading zeros: a plain value of 5 is
    // hashed as 31 zero bytes and one 05, never as a single byte.
    BN_mask_bits(plain.get(), 256);
    Bytes block = BnBytesPadded(plain.get(), 32);
    block.insert(block.end(), session.begin(), session.end());
    return OracleMd5(block);
}

TEST_F(AgentKeys, Ssh1AddListChallengeRemove) {
    const OsslRsa& small = CachedRsa(1024);
    const OsslRsa& large = CachedRsa(2048);
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(large, "large key"))).bytes, kSuccess);
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(small, "small key"))).bytes, kSuccess);
    BnPtr otherE = BnFromWord(3);
    // The refusal must also leave the held entry alone: the list below still expects "small key"
    // with its own exponent.
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(small, "same modulus", otherE.get()))).bytes, kFailure);

    Bytes expected;
    AppendUint32(&expected, 2);
    // The smaller modulus is expected first although the larger key was added first.
    for (const auto& entry : {std::make_pair(&small, std::string("small key")),
                              std::make_pair(&large, std::string("large key"))}) {
        Bytes form = Ssh1PublicForm(*entry.first);
        expected.insert(expected.end(), form.begin(), form.end());
        AppendString(&expected, entry.second);
    }
    EXPECT_EQ(List(1), expected);

    for (const OsslRsa* key : {&small, &large}) {
        for (int i = 0; i < 3; i++) {
            BnPtr challenge(BN_new());
            // The challenge is drawn from 0 to n - 1, the range that raw RSA accepts.
            BN_rand_range(challenge.get(), key->n.get());
            Bytes session = RandomBytes(16);
            Reply reply = Run(Frame(3, ChallengeBody(*key, challenge.get(), session, 1)));
            // 4 bytes of length, 1 of type and the 16 of an MD5 digest make 21; the length field
            // therefore reads 17.
            ASSERT_EQ(reply.result, 21);
            EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 5), (Bytes{0, 0, 0, 17, 4}));
            EXPECT_EQ(Bytes(reply.bytes.begin() + 5, reply.bytes.end()),
                      ExpectedResponse(*key, challenge.get(), session));
            // The exponent of the request plays no part.
            Reply other = Run(Frame(3, ChallengeBody(*key, challenge.get(), session, 1, otherE.get())));
            EXPECT_EQ(other.bytes, reply.bytes);
            EXPECT_EQ(Run(Frame(3, ChallengeBody(*key, challenge.get(), session, 2))).bytes, kFailure);
        }
    }

    // A valid key that is never added, so the refusal is for the lookup and not for a malformed
    // request.
    const OsslRsa& unknown = CachedRsa(1025);
    BnPtr challenge = BnFromWord(12345);
    Bytes session(16, 7);
    EXPECT_EQ(Run(Frame(3, ChallengeBody(unknown, challenge.get(), session, 1))).bytes, kFailure);
    Bytes full = ChallengeBody(small, challenge.get(), session, 1);
    // Each proper prefix is tried, from an empty body to one that lacks just the last byte of the
    // response type.
    for (size_t cut = 0; cut < full.size(); cut++) {
        EXPECT_EQ(Run(Frame(3, Bytes(full.begin(), full.begin() + static_cast<long>(cut)))).bytes, kFailure)
            << cut;
    }

    Bytes removeBody = Ssh1PublicForm(small);
    removeBody.push_back(0x42);  // ignored
    EXPECT_EQ(Run(Frame(8, removeBody)).bytes, kSuccess);
    EXPECT_EQ(Run(Frame(8, removeBody)).bytes, kFailure);
    EXPECT_EQ(ReadUint32(List(1), 0), 1u);
    EXPECT_EQ(Run(Frame(3, ChallengeBody(small, challenge.get(), session, 1))).bytes, kFailure);

    EXPECT_EQ(Run(Frame(9, Bytes())).bytes, kSuccess);
    Reply empty = Run(Frame(1, Bytes()));
    EXPECT_EQ(empty.bytes, (Bytes{0, 0, 0, 5, 2, 0, 0, 0, 0}));
    EXPECT_EQ(empty.result, 9);
    EXPECT_EQ(Run(Frame(9, Bytes())).bytes, kSuccess) << "remove-all on an empty list";
}

TEST_F(AgentKeys, Ssh1AddRefusesTruncatedBodies) {
    const OsslRsa& key = CachedRsa(1024);
    Bytes body = Ssh1AddBody(key, "comment");
    for (size_t cut = 0; cut < body.size(); cut++) {
        EXPECT_EQ(Run(Frame(7, Bytes(body.begin(), body.begin() + static_cast<long>(cut)))).bytes, kFailure)
            << cut;
    }
    // The comment's length field claims one byte more than the message holds.
    Bytes overrun = body;
    // The body ends with a 4-byte length and the 7 letters of "comment", so the length starts 11
    // bytes from the end and its lowest byte is 8 from the end. The check for 7 confirms the
    // offset before that byte is raised to 8.
    uint32_t commentLength = ReadUint32(overrun, overrun.size() - 11);
    EXPECT_EQ(commentLength, 7u);
    overrun[overrun.size() - 8] = 8;
    // The eighth byte does exist in the buffer, as filler, so only a check against the message
    // length can refuse this.
    EXPECT_EQ(Run(Frame(7, overrun)).bytes, kFailure);
    EXPECT_EQ(List(1), (Bytes{0, 0, 0, 0}));
    // A bit count of zero, then an integer of zero bits, which is how SSH-1 writes the number 0.
    EXPECT_EQ(Run(Frame(7, Bytes{0, 0, 0, 0, 0, 0})).bytes, kFailure) << "zero modulus";
}

// A client's SSH-1 key passes the consistency check of key files: broken
// keys are refused at the add (and so never reach a challenge), while the
// primes may come in either order (with the smaller one first, the
// coefficient is computed anew).
TEST_F(AgentKeys, Ssh1AddChecksTheKey) {
    const OsslRsa& real = CachedRsa(1024);
    // Here p*q = n holds, since 1*1 = 1, so the product check alone would let the key in. Modulo 1
    // every result is 0.
    OsslRsa unit;  // n = 1
    unit.n = BnFromWord(1);
    unit.e = Bn(real.e.get());
    unit.d = Bn(real.d.get());
    unit.p = BnFromWord(1);
    unit.q = BnFromWord(1);
    unit.iqmp = BnFromWord(1);
    OsslRsa zeroPrime;
    zeroPrime.n = Bn(real.n.get());
    zeroPrime.e = Bn(real.e.get());
    zeroPrime.d = Bn(real.d.get());
    zeroPrime.p = BnFromWord(0);
    zeroPrime.q = Bn(real.q.get());
    zeroPrime.iqmp = Bn(real.iqmp.get());
    OsslRsa wrongD;
    wrongD.n = Bn(real.n.get());
    wrongD.e = Bn(real.e.get());
    wrongD.d = Bn(real.d.get());
    // A private exponent is odd, and adding 2 keeps it so. The modulus and primes are right, so
    // only the relation between e and d gives the key away.
    BN_add_word(wrongD.d.get(), 2);
    wrongD.p = Bn(real.p.get());
    wrongD.q = Bn(real.q.get());
    wrongD.iqmp = Bn(real.iqmp.get());
    BnPtr zero = BnFromWord(0);
    BnPtr challenge = BnFromWord(99);
    Bytes session(16, 1);
    for (const OsslRsa* key : {&unit, &zeroPrime, &wrongD}) {
        EXPECT_EQ(Run(Frame(7, Ssh1AddBody(*key, "broken"))).bytes, kFailure);
        // Two of the broken keys share the real modulus, so this has to run before the swapped key
        // is added below; after that a challenge for this modulus would find a key.
        EXPECT_EQ(Run(Frame(3, ChallengeBody(*key, challenge.get(), session, 1))).bytes, kFailure);
    }
    EXPECT_EQ(List(1), (Bytes{0, 0, 0, 0}));

    // The smaller prime first, with its inverse modulo the larger.
    OsslRsa swapped;
    swapped.n = Bn(real.n.get());
    swapped.e = Bn(real.e.get());
    swapped.d = Bn(real.d.get());
    swapped.p = Bn(real.q.get());
    swapped.q = Bn(real.p.get());
    BN_CTX* ctx = BN_CTX_new();
    // With a null first argument BN_mod_inverse allocates the result, which iqmp then owns.
    swapped.iqmp.reset(BN_mod_inverse(nullptr, real.q.get(), real.p.get(), ctx));
    BN_CTX_free(ctx);
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(swapped, "smaller prime first"))).bytes, kSuccess);
    // The lookup finds the swapped key because its modulus is the same, and the expected answer is
    // too: challenge^d mod n does not depend on the order of the primes.
    Reply reply = Run(Frame(3, ChallengeBody(real, challenge.get(), session, 1)));
    ASSERT_EQ(reply.result, 21);
    EXPECT_EQ(Bytes(reply.bytes.begin() + 5, reply.bytes.end()), ExpectedResponse(real, challenge.get(), session));
}

// An SSH-1 add is refused when the SSH-1 identity list would then be too
// long for one reply; listing keeps working.
TEST_F(AgentKeys, Ssh1AddThatWouldOverflowTheIdentityListIsRefused) {
    const int limit = kAgentMaxStreamMessageLength - 5;  // the longest body one reply carries
    auto entry = [](const OsslRsa& key, int comment) {
        return static_cast<int>(Ssh1PublicForm(key).size()) + 4 + comment;
    };
    // The list body starts with its 4-byte count, before any entry.
    int body = 4;
    int index = 0;
    // A key with a 9000-byte comment is added only while an entry with an empty comment would
    // still fit after it. So room below cannot be negative, and index ends up as the number of
    // keys held.
    for (; body + entry(CachedRsa(512, index), 9000) + entry(CachedRsa(512, index + 1), 0) <= limit; ++index) {
        ASSERT_EQ(Run(Frame(7, Ssh1AddBody(CachedRsa(512, index), std::string(9000, 'c')))).bytes, kSuccess);
        body += entry(CachedRsa(512, index), 9000);
    }
    const OsslRsa& last = CachedRsa(512, index);
    const int room = limit - body - entry(last, 0);
    // The oversized add goes first: it must leave nothing behind, since the same key is then added
    // with a comment one byte shorter.
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(last, std::string(static_cast<size_t>(room) + 1, 'x')))).bytes, kFailure)
        << "one byte too long";
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(last, std::string(static_cast<size_t>(room), 'x')))).bytes, kSuccess)
        << "exactly full";
    const Bytes full = List(1);
    ASSERT_EQ(static_cast<int>(full.size()), limit);
    EXPECT_EQ(ReadUint32(full, 0), static_cast<uint32_t>(index + 1));

    // Even with an empty comment an entry needs its public form and a 4-byte length, and the list
    // has no byte left.
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(CachedRsa(512, index + 1), ""))).bytes, kFailure);
    EXPECT_EQ(List(1), full);
    // The SSH-2 list has its own limit.
    EXPECT_EQ(Run(Frame(17, AddRsaBody(CachedRsa(512, index + 1), "ssh2"))).bytes, kSuccess);
}

TEST_F(AgentKeys, RemoveAllKeysEmptiesBothLists) {
    EXPECT_EQ(Run(Frame(7, Ssh1AddBody(CachedRsa(1024), "ssh1"))).bytes, kSuccess);
    EXPECT_EQ(Run(Frame(17, AddRsaBody(CachedRsa(1024), "ssh2"))).bytes, kSuccess);
    // Called directly, not through messages 9 and 19, because the fixture relies on it to clear
    // both lists. The same RSA key sits in each list independently.
    core->RemoveAllKeys();
    EXPECT_EQ(List(1), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(List(11), (Bytes{0, 0, 0, 0}));
}

}  // namespace
