// Sign requests with flags against the real key algorithms, with keys made
// by OpenSSL and every signature checked by OpenSSL: "ssh-rsa" keys answer
// SHA-2 flags with "rsa-sha2-256" / "rsa-sha2-512" signatures and everything
// else exactly as before; "ssh-dss" keys ignore the flags.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "tests/support/rsa_test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

void AppendTo(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// SSH mpint of a non-negative OpenSSL number.
Bytes Mpint(const BIGNUM* n) { return ::Mpint(BnBytes(n)); }

// Reads big-endian words and length-prefixed strings in sequence. A failed read clears ok, and
// nothing here sets it again, so a caller can read several fields and check once. The bytes are
// held by reference and must outlive the reader.
struct Reader {
    const Bytes& data;
    size_t pos = 0;
    bool ok = true;
    uint32_t U32() {
        if (pos + 4 > data.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) | (uint32_t(data[pos + 2]) << 8) |
                     data[pos + 3];
        pos += 4;
        return v;
    }
    Bytes String() {
        uint32_t n = U32();
        // After a good U32, pos is at most data.size(), so the subtraction cannot wrap, even for a
        // length near 2^32. In 10 bytes with a declared length of 7, 6 are left and the read
        // fails.
        if (!ok || n > data.size() - pos) {
            ok = false;
            return {};
        }
        Bytes out(data.begin() + long(pos), data.begin() + long(pos + n));
        pos += n;
        return out;
    }
};

// AnswerRequest works in place: the buffer holds the request on entry and the reply on return. It
// has the full message capacity because a reply can be longer than its request. Five bytes, a
// length word and a type, are the least a reply can have.
Bytes Answer(const Bytes& request) {
    Bytes buffer(kAgentMaxMessageLength, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    int n = GetAgentCore()->AnswerRequest(buffer.data(), kAgentMaxMessageLength);
    EXPECT_GE(n, 5);
    // A negative count gives an empty result instead of a huge size after the cast.
    buffer.resize(size_t(n >= 0 ? n : 0));
    return buffer;
}

// A key made by OpenSSL, with its agent add request and public blob.
struct OracleKey {
    EVP_PKEY* pkey = nullptr;
    Bytes addRequest;
    Bytes blob;
    int modulusBytes = 0;
    // The struct owns pkey, so pass it by reference: a copy would free the same key twice.
    ~OracleKey() { EVP_PKEY_free(pkey); }
};

void MakeRsa(OracleKey& k, unsigned bits) {
    OsslRsa key = GenerateRsa(static_cast<int>(bits));
    k.addRequest = Frame(17, Cat({Str("ssh-rsa"), RsaAgentFields(key), Str("oracle rsa")}));
    k.blob = RsaPublicBlob(key);
    k.modulusBytes = BN_num_bytes(key.n.get());
    // release() hands the key over, so the local wrapper does not free it as well.
    k.pkey = key.pkey.release();
}

void MakeDsa(OracleKey& k) {
    // The 160-bit q bounds r and s to 20 bytes each, which the 40-byte check in the DSA test
    // relies on.
    OsslDsa key = GenerateDsa(1024, 160);
    k.blob = Str("ssh-dss");
    for (const BIGNUM* v : {key.p.get(), key.q.get(), key.g.get(), key.y.get()}) AppendTo(k.blob, Mpint(v));
    // The add request begins with the same name and public numbers as the blob, so the blob is
    // reused whole and the private x follows it.
    k.addRequest = Frame(17, Cat({k.blob, Mpint(key.x.get()), Str("oracle dsa")}));
    k.pkey = key.pkey.release();
}

// The signature blob of a sign request (with flags when given), or an empty
// result when the agent refused.
Bytes Sign(const OracleKey& k, const Bytes& data, const uint32_t* flags) {
    Bytes body = Str(k.blob);
    AppendTo(body, Str(data));
    if (flags) AppendTo(body, U32(*flags));
    Bytes reply = Answer(Frame(13, body));
    if (reply == kFailure) return {};
    Reader r{reply};
    uint32_t length = r.U32();
    // The length word does not count itself: a signature of s bytes makes a reply of s + 9 bytes
    // that declares s + 5.
    EXPECT_EQ(length + 4, reply.size());
    EXPECT_EQ(reply.size() > 4 ? reply[4] : 0, 14);
    // Skips the length word and the type byte; the signature string must then reach exactly to the
    // end.
    r.pos = 5;
    Bytes signature = r.String();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.pos, reply.size());
    return signature;
}

bool OpenSslVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& signature, const Bytes& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    // The padding setting applies to RSA keys alone; on a DSA key the call would fail. pctx
    // belongs to ctx and is released with it.
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    // Verification can return 0 or a negative error, so only an exact 1 counts as success.
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class SignWithFlagsOracle : public ::testing::Test {
protected:
    // The core outlives each test, so keys are cleared on both sides of it.
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
};

TEST_F(SignWithFlagsOracle, RsaSignatureKindFollowsTheFlags) {
    const Bytes messages[] = {{}, {'a', 'b', 'c'}, Bytes(1000, 0x5a)};
    // The odd sizes test rounding up to whole bytes: 1025 bits take 129 bytes and 2047 take 256.
    // At 1025 bits the modulus has a top byte of 1, so signatures often start with a zero byte.
    for (unsigned bits : {1024u, 1025u, 2047u, 2048u}) {
        SCOPED_TRACE(bits);
        OracleKey key;
        MakeRsa(key, bits);
        ASSERT_EQ(Answer(key.addRequest), kSuccess);
        for (const Bytes& data : messages) {
            struct Case {
                uint32_t flags;
                const char* name;
                const EVP_MD* md;
            } cases[] = {
                {2, "rsa-sha2-256", EVP_sha256()},
                {4, "rsa-sha2-512", EVP_sha512()},
                {6, "rsa-sha2-256", EVP_sha256()},  // 256 wins when both are asked for
                {0xffffffffu, "rsa-sha2-256", EVP_sha256()},
                {4 | 1 | 8, "rsa-sha2-512", EVP_sha512()},
            };
            // Bit 2 decides before bit 4, so 6 and 0xffffffff both give SHA-256, while 4 | 1 | 8 =
            // 13 lacks bit 2 and gives SHA-512.
            for (const Case& c : cases) {
                SCOPED_TRACE(c.flags);
                Bytes blob = Sign(key, data, &c.flags);
                Reader r{blob};
                Bytes name = r.String();
                Bytes s = r.String();
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.pos, blob.size());
                EXPECT_EQ(std::string(name.begin(), name.end()), c.name);
                EXPECT_EQ(int(s.size()), key.modulusBytes);  // leading zeros kept
                EXPECT_TRUE(OpenSslVerify(key.pkey, c.md, s, data));
                // One added byte makes a different message, which shows that the check above can
                // fail, even for the empty message.
                Bytes other = data;
                other.push_back(0);
                EXPECT_FALSE(OpenSslVerify(key.pkey, c.md, s, other));
            }

            // No SHA-2 bit: the SHA-1 "ssh-rsa" reply, byte for byte the one
            // without any flags word.
            Bytes plain = Sign(key, data, nullptr);
            Reader r{plain};
            Bytes name = r.String();
            Bytes s = r.String();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(std::string(name.begin(), name.end()), "ssh-rsa");
            EXPECT_EQ(int(s.size()), key.modulusBytes);  // leading zeros kept here too
            EXPECT_TRUE(OpenSslVerify(key.pkey, EVP_sha1(), s, data));
            // PKCS #1 v1.5 signatures are deterministic, so whole replies can be compared.
            // 0xfffffff9 sets every bit except 2 and 4.
            for (uint32_t flags : {0u, 1u, 8u, 0xfffffff9u}) {
                EXPECT_EQ(Sign(key, data, &flags), plain) << flags;
            }
        }
    }
}

TEST_F(SignWithFlagsOracle, KeyTooSmallForTheDigestIsRefused) {
    // 512 bits: room for SHA-256's encoding (62 bytes needed) but not for
    // SHA-512's (94 bytes).
    OracleKey key;
    // The modulus is 64 bytes long, which lies between the two needs.
    MakeRsa(key, 512);
    ASSERT_EQ(Answer(key.addRequest), kSuccess);
    const Bytes data = {'x'};
    uint32_t sha256 = 2, sha512 = 4;
    Bytes blob = Sign(key, data, &sha256);
    ASSERT_FALSE(blob.empty());
    Reader r{blob};
    // Steps over the algorithm name, so that the next String() call gives the raw signature.
    r.String();
    EXPECT_TRUE(OpenSslVerify(key.pkey, EVP_sha256(), r.String(), data));
    // Built by hand because Sign turns a refusal into an empty result, while this compares the
    // exact failure reply.
    Bytes body = Str(key.blob);
    AppendTo(body, Str(data));
    AppendTo(body, U32(sha512));
    EXPECT_EQ(Answer(Frame(13, body)), kFailure);
}

TEST_F(SignWithFlagsOracle, DsaIgnoresTheFlags) {
    OracleKey key;
    MakeDsa(key);
    ASSERT_EQ(Answer(key.addRequest), kSuccess);
    const Bytes data = {'d', 's', 'a'};
    for (uint32_t flags : {0u, 2u, 4u, 6u}) {
        SCOPED_TRACE(flags);
        Bytes blob = Sign(key, data, &flags);
        Reader r{blob};
        Bytes name = r.String();
        Bytes rs = r.String();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(std::string(name.begin(), name.end()), "ssh-dss");
        // Fatal on a mismatch, because the code below reads 40 bytes at fixed offsets.
        ASSERT_EQ(rs.size(), 40u);
        // r and s, 20 bytes each, as OpenSSL's DER signature.
        DSA_SIG* sig = DSA_SIG_new();
        // DSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
        DSA_SIG_set0(sig, BN_bin2bn(rs.data(), 20, nullptr), BN_bin2bn(rs.data() + 20, 20, nullptr));
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free below.
        int derLength = i2d_DSA_SIG(sig, &der);
        ASSERT_GT(derLength, 0);
        // SHA-1 is expected for every flags value, including those that ask an RSA key for SHA-2.
        EXPECT_TRUE(OpenSslVerify(key.pkey, EVP_sha1(), Bytes(der, der + derLength), data));
        OPENSSL_free(der);
        DSA_SIG_free(sig);
    }
}

}  // namespace
