// RSA and DSA keys against vectors that OpenSSL's command-line tool and
// Python's hashlib computed (key_vectors.inc, written by
// tests/fixtures/keys/make_key_vectors.py). Needs no libcrypto, so it also
// runs in the 32-bit Windows build. PKCS #1 v1.5 signatures are
// deterministic, so ours must equal OpenSSL's byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "pubkey/dss.h"
#include "tests/support/hex.h"
#include "tests/support/key_vectors.h"
#include "framework/base/memory.h"
#include "pubkey/fingerprint.h"
#include "pubkey/rsa.h"
#include "tests/support/wire_bytes.h"
#include "pubkey/wire_cursor.h"

namespace {

// Feeds precomputed RSA and DSA vectors to the key tables directly and then to the agent, and
// compares the results with the recorded ones. The Append helpers build wire bytes from the
// vectors' hex numbers; KeyFromFields loads a key from them, and Sign and FingerprintOf copy and
// free what the tables return. RSA output is compared whole, while DSA output is verified and
// checked for repeatability. The agent fixture frames the same fields as SSH-2 and SSH-1 messages
// and empties the key store around each test.
Bytes StripZeros(Bytes b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) i++;
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

void Append(Bytes* out, const Bytes& b) { out->insert(out->end(), b.begin(), b.end()); }

void AppendUint32(Bytes* out, uint32_t v) { Append(out, U32(v)); }

void AppendString(Bytes* out, const Bytes& b) { Append(out, Str(b)); }

void AppendMpint(Bytes* out, const char* hex) { Append(out, Mpint(NumberFromHex(hex))); }

// Writes the SSH-1 form: a 16-bit big-endian count of bits, then the bytes without leading zeros.
// For 0x010001 the count is 2 * 8 + 1 = 17, giving 00 11 01 00 01. Zero becomes a count of 0 with
// no bytes after it.
void AppendSsh1Integer(Bytes* out, const char* hex) {
    Bytes b = StripZeros(NumberFromHex(hex));
    int bits = 0;
    if (!b.empty()) {
        bits = static_cast<int>(b.size() - 1) * 8;
        // The lower bytes count in full; the top byte adds only the bits up to its highest set
        // one, for example 3 for 0x05.
        for (unsigned char top = b[0]; top != 0; top >>= 1) bits++;
    }
    out->push_back(static_cast<unsigned char>(bits >> 8));
    out->push_back(static_cast<unsigned char>(bits));
    Append(out, b);
}

Bytes RsaFields(const RsaVector& v) {
    Bytes fields;
    // The loader reads the numbers by position, so this order is part of the format.
    for (const char* x : {v.n, v.e, v.d, v.iqmp, v.p, v.q}) AppendMpint(&fields, x);
    return fields;
}

Bytes RsaPublicBlob(const RsaVector& v) {
    Bytes blob;
    AppendString(&blob, BytesOf("ssh-rsa"));
    // The exponent goes before the modulus here, the reverse of the private fields above.
    AppendMpint(&blob, v.e);
    AppendMpint(&blob, v.n);
    return blob;
}

// OpenSSL's signature as it wrote it: s as long as the modulus.
Bytes ExpectedRsaSignature(const SignedMessage& m) {
    Bytes blob;
    AppendString(&blob, BytesOf("ssh-rsa"));
    // Written as a plain string, not an mpint, so a leading zero byte of the signature is kept.
    AppendString(&blob, NumberFromHex(m.signature));
    return blob;
}

Bytes DsaFields(const DsaVector& v) {
    Bytes fields;
    // The private x comes last; the first four numbers are the same ones, in the same order, as in
    // the public blob.
    for (const char* x : {v.p, v.q, v.g, v.y, v.x}) AppendMpint(&fields, x);
    return fields;
}

Bytes DsaPublicBlob(const DsaVector& v) {
    Bytes blob;
    AppendString(&blob, BytesOf("ssh-dss"));
    for (const char* x : {v.p, v.q, v.g, v.y}) AppendMpint(&blob, x);
    return blob;
}

// Callers pass temporary arrays that are gone once this returns, so the tests count on the key not
// pointing into the fields. The caller releases the key with freeKey.
void* KeyFromFields(const KeyAlgorithm& algorithm, const Bytes& fields) {
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    return algorithm.fromAgentFields(&cursor);
}

Bytes Sign(const KeyAlgorithm& algorithm, void* key, const Bytes& data) {
    int length = 0;
    unsigned char* blob = algorithm.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
    // A refused signature comes back empty, which no expected blob equals.
    if (blob == nullptr) return Bytes();
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

std::string FingerprintOf(const KeyAlgorithm& algorithm, void* key) {
    char* text = algorithm.fingerprint(key);
    std::string out(text);
    FreeMemory(text);
    return out;
}

TEST(KeyVectors, RsaSignaturesEqualOpenSsl) {
    for (const RsaVector& v : kRsaVectors) {
        void* key = KeyFromFields(kSshRsaAlgorithm, RsaFields(v));
        ASSERT_NE(key, nullptr);
        // Entry 3 is the vector whose signature begins with a zero byte. It is checked to be
        // present before its number is read.
        ASSERT_NE(v.signatures[3].message, nullptr) << "a signature with a leading zero byte";
        const Bytes leadingZero = NumberFromHex(v.signatures[3].signature);
        EXPECT_EQ(leadingZero[0], 0);
        // A signer that drops the leading zero would write one byte less than the modulus and
        // still have the right number; this vector makes that difference visible.
        EXPECT_EQ(leadingZero.size(), StripZeros(NumberFromHex(v.n)).size()) << "OpenSSL writes the modulus length";
        for (const SignedMessage& m : v.signatures) {
            Bytes data = NumberFromHex(m.message);
            Bytes blob = Sign(kSshRsaAlgorithm, key, data);
            // This exact comparison is possible because the padding holds nothing random.
            EXPECT_EQ(blob, ExpectedRsaSignature(m));
            EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key, blob.data(), static_cast<int>(blob.size()), data.data(),
                                                       static_cast<int>(data.size())),
                      1);
        }
        EXPECT_EQ(FingerprintOf(kSshRsaAlgorithm, key), v.fingerprint);
        kSshRsaAlgorithm.freeKey(key);
    }
}

TEST(KeyVectors, DsaOpenSslSignaturesVerifyAndOursAreStable) {
    for (const DsaVector& v : kDsaVectors) {
        void* key = KeyFromFields(kSshDssAlgorithm, DsaFields(v));
        ASSERT_NE(key, nullptr);
        Bytes data = NumberFromHex(v.message);
        // The bare form is r followed by s, 20 bytes each. Both numbers must keep their leading
        // zeros, or the 40-byte check fails and s would start in the wrong place.
        Bytes raw = NumberFromHex(v.r);
        Append(&raw, NumberFromHex(v.s));
        ASSERT_EQ(raw.size(), 40u);
        EXPECT_EQ(kSshDssAlgorithm.verifySignature(key, raw.data(), 40, data.data(), static_cast<int>(data.size())), 1);
        Bytes blob;
        AppendString(&blob, BytesOf("ssh-dss"));
        AppendString(&blob, raw);
        // The same signature must verify in its framed form too, so the verifier accepts both
        // layouts.
        EXPECT_EQ(kSshDssAlgorithm.verifySignature(key, blob.data(), static_cast<int>(blob.size()), data.data(),
                                                   static_cast<int>(data.size())),
                  1);
        // Alters the lowest bit of s while the length stays at 40, so only the arithmetic can
        // reject it.
        raw[39] ^= 1;
        EXPECT_EQ(kSshDssAlgorithm.verifySignature(key, raw.data(), 40, data.data(), static_cast<int>(data.size())), 0);

        Bytes ours = Sign(kSshDssAlgorithm, key, data);
        // 4 + 7 + 4 + 40 = 55 bytes.
        ASSERT_EQ(ours.size(), 55u);
        // Signing the same data twice must give the same bytes, so the nonce may not change from
        // one call to the next.
        EXPECT_EQ(Sign(kSshDssAlgorithm, key, data), ours);
        EXPECT_EQ(kSshDssAlgorithm.verifySignature(key, ours.data(), 55, data.data(), static_cast<int>(data.size())),
                  1);
        EXPECT_EQ(FingerprintOf(kSshDssAlgorithm, key), v.fingerprint);
        kSshDssAlgorithm.freeKey(key);
    }
}

class KeyVectorsAgent : public ::testing::Test {
protected:
    void SetUp() override {
        core = GetAgentCore();
        core->RemoveAllKeys();
    }
    void TearDown() override { core->RemoveAllKeys(); }

    // Builds the frame itself: the length field counts the type byte and the body, hence the + 1.
    // The framed request, body plus 5 bytes, must fit in kAgentMaxMessageLength, as it is copied
    // into a buffer of that size.
    Bytes Run(unsigned char type, const Bytes& body) {
        Bytes buffer(kAgentMaxMessageLength, 0);
        Bytes request;
        AppendUint32(&request, static_cast<uint32_t>(body.size() + 1));
        request.push_back(type);
        Append(&request, body);
        std::memcpy(buffer.data(), request.data(), request.size());
        int result = core->AnswerRequest(buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_GE(result, 5);
        return Bytes(buffer.begin(), buffer.begin() + (result > 0 ? result : 0));
    }

    CAgentCore* core = nullptr;
};

TEST_F(KeyVectorsAgent, Ssh2AddAndSign) {
    for (const RsaVector& v : kRsaVectors) {
        Bytes add;
        AppendString(&add, BytesOf("ssh-rsa"));
        Append(&add, RsaFields(v));
        AppendString(&add, BytesOf("vector"));
        // Keys are not removed between vectors, so the store grows and the public blob in a sign
        // request has to pick the right one.
        EXPECT_EQ(Run(17, add), kSuccess);
        for (const SignedMessage& m : v.signatures) {
            // No flags word follows the data in this request, and the expected answer is a plain
            // ssh-rsa signature.
            Bytes request;
            AppendString(&request, RsaPublicBlob(v));
            AppendString(&request, NumberFromHex(m.message));
            Bytes expected;
            Bytes signature = ExpectedRsaSignature(m);
            // The 5 is the type byte plus the 4-byte length in front of the signature string.
            AppendUint32(&expected, static_cast<uint32_t>(signature.size() + 5));
            expected.push_back(14);
            AppendString(&expected, signature);
            EXPECT_EQ(Run(13, request), expected);
        }
    }
    for (const DsaVector& v : kDsaVectors) {
        Bytes add;
        AppendString(&add, BytesOf("ssh-dss"));
        Append(&add, DsaFields(v));
        AppendString(&add, BytesOf("vector"));
        EXPECT_EQ(Run(17, add), kSuccess);
        Bytes request;
        AppendString(&request, DsaPublicBlob(v));
        AppendString(&request, NumberFromHex(v.message));
        Bytes reply = Run(13, request);
        // 4 + 1 + 4 + 55: frame length, type, string length and signature blob.
        ASSERT_EQ(reply.size(), 64u);
        // The vectors hold no expected bytes for our own DSA signature, so a key loaded apart from
        // the agent verifies the reply.
        void* key = KeyFromFields(kSshDssAlgorithm, DsaFields(v));
        Bytes data = NumberFromHex(v.message);
        EXPECT_EQ(kSshDssAlgorithm.verifySignature(key, reply.data() + 9, 55, data.data(),
                                                   static_cast<int>(data.size())),
                  1);
        kSshDssAlgorithm.freeKey(key);
    }
}

TEST_F(KeyVectorsAgent, Ssh1ChallengeAndFingerprint) {
    for (const RsaVector& v : kRsaVectors) {
        Bytes add;
        // The size announced is the modulus length in whole bytes times 8, so 128 bytes give 1024.
        AppendUint32(&add, static_cast<uint32_t>(StripZeros(NumberFromHex(v.n)).size() * 8));
        for (const char* x : {v.n, v.e, v.d, v.iqmp, v.p, v.q}) AppendSsh1Integer(&add, x);
        AppendString(&add, BytesOf("ssh1 vector"));
        EXPECT_EQ(Run(7, add), kSuccess);

        Bytes challenge;
        // The bit count is sent as 0, and the agent must still find the key by its exponent and
        // modulus.
        AppendUint32(&challenge, 0);
        AppendSsh1Integer(&challenge, v.e);
        AppendSsh1Integer(&challenge, v.n);
        AppendSsh1Integer(&challenge, v.challenge);
        // The session identifier goes in raw, with no length in front.
        Append(&challenge, NumberFromHex(v.session));
        AppendUint32(&challenge, 1);
        // Type 4 plus a 16-byte response makes the length 17.
        Bytes expected = {0, 0, 0, 17, 4};
        Append(&expected, NumberFromHex(v.response));
        EXPECT_EQ(Run(3, challenge), expected);

        RsaKey key = {};
        Bytes form;
        AppendUint32(&form, 0);
        // The modulus comes first to match kRsaModulusFirst; the challenge above has the two
        // numbers the other way round.
        AppendSsh1Integer(&form, v.n);
        AppendSsh1Integer(&form, v.e);
        // The return value is the number of bytes read, so equality means that nothing was left
        // over.
        ASSERT_EQ(ReadSsh1PublicKey(form.data(), static_cast<int32_t>(form.size()), &key, kRsaModulusFirst),
                  static_cast<int32_t>(form.size()));
        char text[100];
        Ssh1Fingerprint(&key, text, sizeof text);
        EXPECT_STREQ(text, v.ssh1Fingerprint);
        // The struct itself lives on the stack; only the numbers it holds are released.
        ReleaseRsaKeyFields(&key);
    }
}

}  // namespace
