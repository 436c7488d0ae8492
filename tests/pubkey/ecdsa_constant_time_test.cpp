// Constant time of ECDSA signing, checked by memcheck (the memcheck tree runs
// this program under valgrind): the private scalar d is marked secret, the
// nonce derived from it inherits the mark, and signing must take no
// conditional jump and compute no address from either. The signature and
// the "nonce usable" flag are released as public before the test looks at
// them: they are what signing hands out (the flag only says whether RFC
// 6979 must draw another candidate, which happens with probability below
// 2^-32 and tells nothing about the nonce that is kept).
//
// Outside valgrind the marks are no-ops and the tests only check the
// results; in the memcheck tree a run without valgrind fails.
#include <gtest/gtest.h>

#include <string>

#include "pubkey/ec_curve.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ecdsa_nonce.h"
#include "tests/support/hex.h"
#include "tests/support/secret_marks.h"

namespace {

struct Case {
    const char* keyName;
    const char* d;
    const char* r;  // of the message "sample" (RFC 6979 A.2.5 - A.2.7)
};

const Case kCases[] = {
    {"ecdsa-sha2-nistp256", "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"},
    {"ecdsa-sha2-nistp384",
     "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5",
     "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46"},
    {"ecdsa-sha2-nistp521",
     "00fad06daa62ba3b25d2fb40133da757205de67f5bb0018fee8c86e1b68c7e75caa896eb32f1f47c70855836a6d16fcc1466f6d8fbec67db89ec0c08b0e996b83538",
     "00c328fafcbd79dd77850370c46325d987cb525569fb63c5d3bc53950e6d4c5f174e25a1ee9017b5d450606add152b534931d7d4e8455cc91f9b15bf05ec36e377fa"},
};

const EcCurve* CurveOf(const std::string& keyName) {
    return EcCurveByKeyName(reinterpret_cast<const unsigned char*>(keyName.data()),
                            static_cast<int32_t>(keyName.size()));
}

std::string ScalarHex(const EcCurve* curve, const EcLimb* value) {
    std::vector<unsigned char> bytes(static_cast<size_t>(curve->fieldBytes));
    EcToBytes(&curve->n, bytes.data(), curve->fieldBytes, value);
    return ToHex(bytes);
}

TEST(EcdsaConstantTime, SigningTouchesNothingByTheScalarOrTheNonce) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.keyName);
        const EcCurve* curve = CurveOf(c.keyName);
        ASSERT_NE(curve, nullptr);
        const std::vector<unsigned char> dBytes = NumberFromHex(c.d);
        EcResidue d = {};
        EcFromBytes(&curve->n, d, dBytes.data(), static_cast<int>(dBytes.size()));
        const std::vector<unsigned char> message = BytesOf("sample");
        unsigned char digest[64];
        EcdsaHash(curve, message.data(), static_cast<int32_t>(message.size()), digest);

        const unsigned long before = SecretDependenceErrors();
        MarkSecret(d, sizeof d);
        EcdsaNonceGenerator generator;
        EcdsaNonceBegin(&generator, curve, d, digest, curve->digestBytes);
        EcResidue k, r, s;
        EcdsaNonceNext(&generator, k);  // secret by derivation from d
        bool usable = EcdsaSignWithNonce(curve, d, digest, curve->digestBytes, k, r, s);
        MarkPublic(&usable, sizeof usable);
        MarkPublic(r, sizeof r);
        MarkPublic(s, sizeof s);
        EXPECT_EQ(SecretDependenceErrors(), before);
        MarkPublic(d, sizeof d);

        EXPECT_TRUE(usable);
        EXPECT_EQ(ScalarHex(curve, r), c.r);
        EcPoint q;
        EcResidue x, y;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EcPointAffine(curve, &q, x, y);
        EcPoint qAffine;
        std::vector<unsigned char> point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        ASSERT_TRUE(EcDecodePoint(curve, point.data(), static_cast<int32_t>(point.size()), &qAffine));
        EXPECT_TRUE(EcdsaVerifyDigest(curve, &qAffine, digest, curve->digestBytes, r, s));
    }
}

TEST(EcdsaConstantTime, PublicPointFromTheScalarTouchesNothingByIt) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.keyName);
        const EcCurve* curve = CurveOf(c.keyName);
        const std::vector<unsigned char> dBytes = NumberFromHex(c.d);
        EcResidue d = {};
        EcFromBytes(&curve->n, d, dBytes.data(), static_cast<int>(dBytes.size()));
        const unsigned long before = SecretDependenceErrors();
        MarkSecret(d, sizeof d);
        // Both multiplications: the windowed one (any point) and the comb
        // over G's tables.
        EcPoint q, comb;
        EcResidue x, y, combX;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EcLimb identity = EcPointAffine(curve, &q, x, y);
        EcBaseMultiply(curve, &comb, d);
        EcPointAffine(curve, &comb, combX, nullptr);
        MarkPublic(&identity, sizeof identity);
        MarkPublic(x, sizeof x);
        MarkPublic(y, sizeof y);
        MarkPublic(combX, sizeof combX);
        EXPECT_EQ(SecretDependenceErrors(), before);
        MarkPublic(d, sizeof d);
        EXPECT_EQ(identity, 0u);
        EXPECT_EQ(ScalarHex(curve, combX), ScalarHex(curve, x));
    }
}

}  // namespace
