// ECDSA over P-256, P-384 and P-521 with OpenSSL's libcrypto as the oracle:
// random keys and messages, signatures both ways, and the three key
// algorithm tables' blob and agent-field forms. (RFC 6979's vectors and the
// hostile inputs are in ecdsa_vectors_test.cpp, which runs everywhere.)
//
// What is compared byte for byte and what is not: OpenSSL draws its nonces
// at random, so no signature is compared with OpenSSL's bytes. Here the
// public point of each random scalar is compared with OpenSSL's byte for
// byte; our signatures must verify under OpenSSL and OpenSSL's under ours
// (and fail for other data); signing twice gives the same bytes. The nonces
// and signatures themselves are compared byte for byte with RFC 6979's
// published k, r and s (ecdsa_vectors_test.cpp), and the retry's candidates
// with rfc6979_candidates.py's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pubkey/ec_curve.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ecdsa_nonce.h"
#include "tests/support/hex.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "pubkey/wire_cursor.h"

namespace {

const EcCurve* CurveOf(const std::string& keyName) {
    return EcCurveByKeyName(reinterpret_cast<const unsigned char*>(keyName.data()),
                            static_cast<int32_t>(keyName.size()));
}

const KeyAlgorithm* TableOf(const std::string& keyName) { return FindKeyAlgorithm(keyName.c_str()); }




// Builds the expected SSH form from the oracle's point, without the code under test: three
// length-prefixed strings for key name, curve name and point.
Bytes PublicBlob(const OracleEcCurve& curve, const Bytes& point) {
    Bytes blob;
    AppendString(&blob, curve.keyName);
    AppendString(&blob, curve.sshCurve);
    AppendString(&blob, point.data(), point.size());
    return blob;
}

// Going through a BIGNUM drops leading zero bytes, so a scalar padded to the field's width still
// comes out as the shortest mpint, which the comparisons with privateBlob and toAgentFields need.
Bytes MpintOf(const Bytes& magnitude) {
    Bytes out;
    AppendMpint(&out, BnFromBytes(magnitude).get());
    return out;
}

// The two mpints are wrapped in a string of their own, so the blob is string name, string (mpint
// r, mpint s).
Bytes SignatureBlob(const OracleEcCurve& curve, const Bytes& r, const Bytes& s) {
    Bytes inner = MpintOf(r);
    Bytes sMpint = MpintOf(s);
    inner.insert(inner.end(), sMpint.begin(), sMpint.end());
    Bytes blob;
    AppendString(&blob, curve.keyName);
    AppendString(&blob, inner.data(), inner.size());
    return blob;
}

// string curve name, string Q, mpint d: the agent fields after the name.
Bytes AgentFields(const OracleEcCurve& curve, const Bytes& point, const Bytes& d) {
    Bytes fields;
    AppendString(&fields, curve.sshCurve);
    AppendString(&fields, point.data(), point.size());
    Bytes dMpint = MpintOf(d);
    fields.insert(fields.end(), dMpint.begin(), dMpint.end());
    return fields;
}

// ---- OpenSSL as the oracle

class EcdsaOracle : public ::testing::TestWithParam<const char*> {
protected:
    const OracleEcCurve& Curve() const { return *FindOracleEcCurve(GetParam()); }
    const KeyAlgorithm* Table() const { return TableOf(GetParam()); }
};

TEST_P(EcdsaOracle, PublicPointOfRandomScalarsEqualsOpenSsl) {
    const EcCurve* curve = CurveOf(GetParam());
    for (int trial = 0; trial < 20; trial++) {
        OracleEcKey key = OracleGenerateEc(Curve());
        EcResidue d, x, y;
        // Reads fieldBytes bytes whatever the scalar's size, so the oracle's d has to be padded to
        // that width.
        EcFromBytes(&curve->n, d, key.d.data(), curve->fieldBytes);
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        // The mask is nonzero for the point at infinity, which a scalar from 1 to n - 1 cannot
        // give.
        ASSERT_EQ(EcPointAffine(curve, &q, x, y), 0u);
        Bytes point(key.point.size());
        EcEncodePoint(curve, x, y, point.data());
        ASSERT_EQ(ToHex(point), ToHex(key.point)) << "d = " << ToHex(key.d);
    }
}

TEST_P(EcdsaOracle, SignaturesVerifyBothWays) {
    const KeyAlgorithm* table = Table();
    ASSERT_NE(table, nullptr);
    for (int trial = 0; trial < 12; trial++) {
        OracleEcKey key = OracleGenerateEc(Curve());
        const Bytes blob = PublicBlob(Curve(), key.point);
        const Bytes privateBlob = MpintOf(key.d);
        void* ours = table->createKey(blob.data(), static_cast<int>(blob.size()), privateBlob.data(),
                                      static_cast<int>(privateBlob.size()));
        ASSERT_NE(ours, nullptr);
        const Bytes data = RandomBytes(static_cast<size_t>(trial * 37));

        int length = 0;
        unsigned char* signature = table->sign(ours, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
        ASSERT_NE(signature, nullptr);
        const Bytes signatureBytes(signature, signature + length);
        FreeMemory(signature);
        EXPECT_TRUE(OracleVerifySsh2(blob, data, signatureBytes));
        EXPECT_EQ(table->verifySignature(ours, signatureBytes.data(), length, data.data(),
                                         static_cast<int>(data.size())),
                  1);
        // Deterministic: the same data signs the same way.
        int again = 0;
        unsigned char* second = table->sign(ours, data.data(), static_cast<int>(data.size()), kDefaultHash, &again);
        EXPECT_EQ(ToHex(Bytes(second, second + again)), ToHex(signatureBytes));
        FreeMemory(second);

        Bytes r, s;
        OracleEcdsaSign(Curve(), key.d, data, &r, &s);
        const Bytes theirs = SignatureBlob(Curve(), r, s);
        EXPECT_EQ(table->verifySignature(ours, theirs.data(), static_cast<int>(theirs.size()), data.data(),
                                         static_cast<int>(data.size())),
                  1);
        Bytes other = data;
        other.push_back(1);
        EXPECT_EQ(table->verifySignature(ours, theirs.data(), static_cast<int>(theirs.size()), other.data(),
                                         static_cast<int>(other.size())),
                  0);
        table->freeKey(ours);
    }
}

TEST_P(EcdsaOracle, TableForms) {
    const KeyAlgorithm* table = Table();
    const OracleEcCurve& curve = Curve();
    OracleEcKey key = OracleGenerateEc(curve);
    const Bytes blob = PublicBlob(curve, key.point);
    const Bytes fields = AgentFields(curve, key.point, key.d);
    Bytes message = fields;
    AppendString(&message, "comment");
    WireCursor cursor = {message.data(), static_cast<int32_t>(message.size())};
    void* ours = table->fromAgentFields(&cursor);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(cursor.remaining, 11);  // the comment string is left for the caller
    EXPECT_EQ(cursor.position, message.data() + fields.size());

    int length = 0;
    unsigned char* made = table->publicBlob(ours, &length);
    EXPECT_EQ(ToHex(Bytes(made, made + length)), ToHex(blob));
    FreeMemory(made);
    made = table->privateBlob(ours, &length);
    EXPECT_EQ(ToHex(Bytes(made, made + length)), ToHex(MpintOf(key.d)));
    FreeMemory(made);
    const int needed = table->toAgentFields(ours, nullptr, 0);
    ASSERT_EQ(needed, static_cast<int>(fields.size()));
    Bytes out(static_cast<size_t>(needed));
    EXPECT_EQ(table->toAgentFields(ours, out.data(), needed), needed);
    EXPECT_EQ(ToHex(out), ToHex(fields));

    const int bits = std::string(curve.sshCurve) == "nistp521" ? 521 : curve.fieldBytes * 8;
    EXPECT_EQ(table->publicBlobBits(blob.data(), static_cast<int>(blob.size())), bits);
    char* fingerprint = table->fingerprint(ours);
    EXPECT_EQ(std::string(fingerprint),
              std::string(curve.keyName) + " " + std::to_string(bits) + " " + FingerprintHex(OracleMd5(blob)));
    FreeMemory(fingerprint);
    EXPECT_STREQ(table->name, curve.keyName);

    void* publicOnly = table->fromPublicBlob(blob.data(), static_cast<int>(blob.size()));
    ASSERT_NE(publicOnly, nullptr);
    EXPECT_EQ(table->sign(publicOnly, message.data(), 4, kDefaultHash, &length), nullptr);
    EXPECT_EQ(table->privateBlob(publicOnly, &length), nullptr);
    table->freeKey(publicOnly);
    table->freeKey(ours);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaOracle,
                         ::testing::Values("ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"));

}  // namespace
