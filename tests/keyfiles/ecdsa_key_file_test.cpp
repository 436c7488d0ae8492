// ECDSA key files through CAgentCore::AddKeyFile: puttygen's files load,
// and files whose MAC is right but whose key is hostile (a point off the
// curve or with a coordinate of p or more, another curve's name, d = 0,
// d >= n, a d that does not give the point) are refused with the store
// exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "framework/base/message_box.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ppk_writer.h"
#include "tests/keyfiles/test_support.h"

namespace {

// Passes the loader a copy of the file and gives back its result, which these tests read as 1 for
// loaded and 0 for refused. The copy is compared with the file afterwards, so a loader that writes
// into its input fails here even when its result is right. The message is dereferenced, so it must
// not be null.
int Add(const Bytes& file, const char* passphrase, CString* message) {
    ExactBuffer buffer(file);
    int result = GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), passphrase, *message);
    EXPECT_TRUE(buffer.Unchanged(file));
    return result;
}

// The parts of a public blob: key name, curve name, point.
struct BlobParts {
    Bytes keyName, curveName, point;
};

// Reads three strings, each behind a 4-byte big-endian length. The bytes 00 00 00 13 give n = 19,
// the length of "ecdsa-sha2-nistp256", and the next length is then read at offset 23. The lengths
// are not compared with the blob's size, so the blob must hold three whole strings.
BlobParts Split(const Bytes& blob) {
    auto next = [&](size_t* at) {
        const size_t n = (size_t(blob[*at]) << 24) | (size_t(blob[*at + 1]) << 16) | (size_t(blob[*at + 2]) << 8) |
                         blob[*at + 3];
        Bytes out(blob.begin() + long(*at + 4), blob.begin() + long(*at + 4 + n));
        *at += 4 + n;
        return out;
    };
    size_t at = 0;
    BlobParts parts;
    // Each call moves the offset on, so these three calls must stay in the order of the blob.
    parts.keyName = next(&at);
    parts.curveName = next(&at);
    parts.point = next(&at);
    return parts;
}

// Writes the parts in the order Split reads them, so a case can alter one part and keep the other
// two.
Bytes Join(const BlobParts& parts) { return Cat({Str(parts.keyName), Str(parts.curveName), Str(parts.point)}); }

class EcdsaKeyFiles : public ::testing::Test {
protected:
    // The tests share the store behind GetAgentCore(), so it is emptied before and after each one;
    // a key left behind would change the lists compared below.
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
    MessageBoxRecorder boxes;
};

TEST_F(EcdsaKeyFiles, HostileKeysAreRefusedWithTheStoreUnchanged) {
    for (const char* name : {"ecdsa256", "ecdsa384", "ecdsa521"}) {
        SCOPED_TRACE(name);
        // The previous curve's pass ends with its own key and the RSA key still loaded, so each
        // pass starts again from an empty store.
        GetAgentCore()->RemoveAllKeys();
        // One key held already: the refusals must leave it alone.
        CString message;
        ASSERT_EQ(Add(Fixture("rsa1024.ppk"), "", &message), 1);
        const Bytes before = IdentityListBody(false);

        const PpkFields original = ParsePlainPpk(FixtureText(std::string(name) + ".ppk"));
        const BlobParts parts = Split(original.publicBlob);
        const OracleEcCurve* curve = FindOracleEcCurve(std::string(parts.keyName.begin(), parts.keyName.end()));
        ASSERT_NE(curve, nullptr);
        const size_t field = static_cast<size_t>(curve->fieldBytes);
        // The order n of the curve, big-endian, chosen by the field size; the last value is for
        // P-521, whose 521 bits make the first byte 01.
        const Bytes order = HexToBytes(curve->fieldBytes == 32   ? "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"
                                       : curve->fieldBytes == 48 ? "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"
                                                                 : "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409");
        const Bytes d = DumpValue(FixtureText(std::string(name) + ".txt"), "private_exponent");

        struct Case {
            const char* what;
            Bytes publicBlob;
            Bytes privateBlob;
        };
        std::vector<Case> cases;
        BlobParts changed = parts;
        // For a given x only y and p - y lie on the curve, so changing the lowest bit of y leaves
        // it, while the length and prefix stay valid.
        changed.point.back() ^= 1;
        cases.push_back({"point off the curve", Join(changed), original.privateBlob});
        changed = parts;
        // An uncompressed point starts with 0x04. The prefix 0x02 announces x alone, yet both
        // coordinates still follow.
        changed.point[0] = 0x02;
        cases.push_back({"compressed prefix", Join(changed), original.privateBlob});
        changed = parts;
        // A single zero byte is the standard encoding of the point at infinity, which is no valid
        // public key.
        changed.point.assign(1, 0x00);
        cases.push_back({"point at infinity", Join(changed), original.privateBlob});
        changed = parts;
        // Overwrites x, the field bytes right after the prefix, and leaves y alone. For P-521 this
        // is 66 bytes, a number of 528 bits and so well above p.
        std::fill(changed.point.begin() + 1, changed.point.begin() + 1 + long(field), 0xff);
        cases.push_back({"x of all ones (at least p)", Join(changed), original.privateBlob});
        changed = parts;
        // The key name keeps its curve, so the two names in the blob now disagree: nistp256
        // becomes nistp384, and the other two become nistp256.
        changed.curveName = BytesOf(std::string(curve->sshCurve) == "nistp256" ? "nistp384" : "nistp256");
        cases.push_back({"another curve's name", Join(changed), original.privateBlob});
        // From here on the public blob is the genuine one and only the private number changes. A
        // valid d lies between 1 and n - 1, so 0 and n are the nearest values outside.
        cases.push_back({"d = 0", original.publicBlob, Mpint({})});
        cases.push_back({"d = n", original.publicBlob, Mpint(order)});
        Bytes other = d;
        // Flipping the lowest bit gives a neighbouring number that no longer matches the point,
        // which only a comparison of d times the base point with the public point can reveal.
        other.back() ^= 1;
        cases.push_back({"d of another key", original.publicBlob, Mpint(other)});
        // Since n times the base point is infinity, d + n gives the same point as d. Comparing
        // points would accept it, so this case needs the range check on d.
        cases.push_back({"d = d + n (>= n)", original.publicBlob, Mpint(OracleAdd(d, order))});

        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            PpkFields fields = original;
            fields.publicBlob = c.publicBlob;
            fields.privateBlob = c.privateBlob;
            AllocationLedger ledger;
            CString refusal;
            EXPECT_EQ(Add(BytesOf(WritePpk(fields)), "", &refusal), 0);
            EXPECT_NE(std::string(refusal), "");
            EXPECT_EQ(IdentityListBody(false), before);
            EXPECT_EQ(ledger.Outstanding(), 0);
        }
        // The file itself, rewritten by the same writer, loads: the cases
        // above fail for their change alone.
        EXPECT_EQ(Add(BytesOf(WritePpk(original)), "", &message), 1);
        // Shows that the list does change when a key is added, so the equal lists above really
        // mean that nothing was stored.
        EXPECT_NE(IdentityListBody(false), before);
    }
}

}  // namespace
