// Key sizes and DSA number ranges, on every road a private key takes into
// the store: PPK and SSH-1 key files through CAgentCore::AddKeyFile, SSH-2
// and SSH-1 add requests through CAgentCore::AnswerRequest. RSA moduli and
// DSA p above 16384 bits, DSA keys without 0 < x < q, g < p and y < p, and
// SSH-1 keys that fail the consistency check are refused by each road's own failure (the load error, the failure
// reply) without touching the store, and before any costly arithmetic (none
// of these cases may take long, but no time is asserted); keys at the
// limits load. The numbers come from OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ppk_writer.h"
#include "tests/keyfiles/ssh1_writer.h"
#include "tests/keyfiles/test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

enum Road { kPpkFile, kSsh1File, kSsh2Add, kSsh1Add };
const char* const kRoadNames[] = {"PPK file", "SSH-1 file", "SSH-2 add", "SSH-1 add"};

void Append(Bytes* out, const Bytes& b) { out->insert(out->end(), b.begin(), b.end()); }

Bytes Mpints(std::initializer_list<const Bytes*> numbers) {
    Bytes out;
    for (const Bytes* x : numbers) Append(&out, Mpint(*x));
    return out;
}

int BitLength(const Bytes& magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    if (i == magnitude.size()) return 0;
    int bits = int(magnitude.size() - i - 1) * 8;
    for (unsigned top = magnitude[i]; top; top >>= 1) ++bits;
    return bits;
}

const std::string kComment = "bounds test key";

// The key file or agent request that carries an RSA key on a road.
Bytes RsaCarrier(const OracleRsaNumbers& k, Road road) {
    switch (road) {
        case kPpkFile: {
            PpkFields fields;
            fields.algorithm = "ssh-rsa";
            fields.comment = kComment;
            fields.publicBlob = Str("ssh-rsa");
            Append(&fields.publicBlob, Mpints({&k.e, &k.n}));
            fields.privateBlob = Mpints({&k.d, &k.p, &k.q, &k.iqmp});
            return BytesOf(WritePpk(fields));
        }
        case kSsh1File: {
            Ssh1Fields fields;
            fields.modulus = k.n;
            fields.exponent = k.e;
            fields.privateExponent = k.d;
            fields.iqmp = k.iqmp;
            fields.q = k.q;
            fields.p = k.p;
            fields.comment = kComment;
            return WriteSsh1(fields);
        }
        case kSsh2Add: {
            Bytes body = Str("ssh-rsa");
            Append(&body, Mpints({&k.n, &k.e, &k.d, &k.iqmp, &k.p, &k.q}));
            Append(&body, Str(kComment));
            return Frame(17, body);
        }
        case kSsh1Add: {
            Bytes body;
            AppendUint32(&body, static_cast<uint32_t>(BitLength(k.n)));
            for (const Bytes* x : {&k.n, &k.e, &k.d, &k.iqmp, &k.p, &k.q}) Append(&body, Ssh1Integer(*x));
            Append(&body, Str(kComment));
            return Frame(7, body);
        }
    }
    return {};
}

Bytes DsaCarrier(const OracleDsaNumbers& k, Road road) {
    if (road == kPpkFile) {
        PpkFields fields;
        fields.algorithm = "ssh-dss";
        fields.comment = kComment;
        fields.publicBlob = Str("ssh-dss");
        Append(&fields.publicBlob, Mpints({&k.p, &k.q, &k.g, &k.y}));
        fields.privateBlob = Mpints({&k.x});
        return BytesOf(WritePpk(fields));
    }
    Bytes body = Str("ssh-dss");
    Append(&body, Mpints({&k.p, &k.q, &k.g, &k.y, &k.x}));
    Append(&body, Str(kComment));
    return Frame(17, body);
}

bool Ssh1List(Road road) { return road == kSsh1File || road == kSsh1Add; }

uint32_t KeyCount(bool ssh1) {
    Bytes body = IdentityListBody(ssh1);
    return uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 | uint32_t(body[2]) << 8 | body[3];
}

// Delivers carrier on its road, with one key already held in the list the
// road fills; checks the road's own outcome (for a refused key file, the
// message refusal) and that a refusal leaves the store as it was.
void Deliver(const Bytes& carrier, Road road, bool accepted, const char* refusal) {
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();
    CString message;
    const Bytes held = Fixture(Ssh1List(road) ? "ssh1-1024.key" : "rsa1024.ppk");
    ASSERT_EQ(core->AddKeyFile(held.data(), int(held.size()), "", message), 1);
    const Bytes ssh1Before = IdentityListBody(true);
    const Bytes ssh2Before = IdentityListBody(false);

    if (road == kPpkFile || road == kSsh1File) {
        ExactBuffer file(carrier);
        message = "untouched";
        const int result = core->AddKeyFile(file.data(), file.length(), "", message);
        EXPECT_EQ(result, accepted ? 1 : 0);
        EXPECT_EQ(message, accepted ? "untouched" : refusal);
    } else {
        ASSERT_LE(carrier.size(), size_t(kAgentMaxMessageLength)) << "the request must fit one message";
        std::vector<unsigned char> buffer(kAgentMaxMessageLength, 0);
        std::memcpy(buffer.data(), carrier.data(), carrier.size());
        EXPECT_EQ(core->AnswerRequest(buffer.data(), int(buffer.size())), 5);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0, 0, 0, 1, uint8_t(accepted ? 6 : 5)}));
    }
    if (accepted) {
        EXPECT_EQ(KeyCount(Ssh1List(road)), 2u);
    } else {
        EXPECT_EQ(IdentityListBody(true), ssh1Before);
        EXPECT_EQ(IdentityListBody(false), ssh2Before);
    }
    core->RemoveAllKeys();
}

// One key, the roads it is delivered on and the outcome expected on each.
template <typename Numbers>
struct BoundsCase {
    const char* what;
    Numbers key;
    std::vector<Road> roads;
    bool accepted;
    const char* message = "Could not load private key";  // a refused key file's
};

template <typename Numbers>
void DeliverAll(const std::vector<BoundsCase<Numbers>>& cases, Bytes (*carrier)(const Numbers&, Road)) {
    for (const BoundsCase<Numbers>& c : cases) {
        for (Road road : c.roads) {
            SCOPED_TRACE(std::string(c.what) + ", " + kRoadNames[road]);
            Deliver(carrier(c.key, road), road, c.accepted, c.message);
        }
    }
}

class KeyBounds : public ::testing::Test {
protected:
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
};

// e' = e + k1 * lcm-multiple and d' = d + k2 * the same: still consistent.
Bytes AddMultiple(const Bytes& x, const OracleRsaNumbers& k, int bits) {
    Bytes phi = OracleMultiply(OracleSubtract(k.p, {1}), OracleSubtract(k.q, {1}));
    return OracleAdd(x, OracleMultiply(phi, OracleRandomNumber(bits)));
}

TEST_F(KeyBounds, RsaKeys) {
    const std::vector<Road> all = {kPpkFile, kSsh1File, kSsh2Add, kSsh1Add};
    std::vector<BoundsCase<OracleRsaNumbers>> cases;
    cases.push_back({"16384-bit modulus, the limit", OracleConsistentRsa(16384), all, true});
    cases.push_back({"16385-bit modulus", OracleConsistentRsa(16385), all, false});
    cases.push_back({"65000-bit modulus", OracleConsistentRsa(65000), {kPpkFile, kSsh1File}, false});
    cases.push_back({"100000-bit modulus", OracleConsistentRsa(100000), {kPpkFile}, false});
    {
        // The one a client fits into an 8 KB SSH-1 add: a tiny n with long
        // p, e and d; unchecked, every challenge on it took half a minute.
        OracleRsaNumbers k;
        k.n = {0xc5, 0x3b};
        k.e = OracleRandomNumber(21600);
        k.d = OracleRandomNumber(21600);
        k.p = OracleRandomNumber(21600);
        k.q = {0x03};
        k.iqmp = {0x01};
        cases.push_back({"tiny n, 21600-bit p, e, d", k, all, false});
    }
    {
        // Numbers longer than n that still fit the primes are a valid key;
        // checking it costs no more than checking any 2048-bit key.
        OracleRsaNumbers k = OracleConsistentRsa(2048);
        k.d = AddMultiple(k.d, k, 400000);
        k.iqmp = OracleAdd(k.iqmp, OracleMultiply(k.p, OracleRandomNumber(400000)));
        cases.push_back({"2048-bit n with 400000-bit d and iqmp that fit it", k, {kPpkFile}, true});
        // With a far longer e, the key checks as quickly, but its public
        // blob alone is longer than the longest identity list reply.
        k.e = AddMultiple(k.e, k, 8 * kAgentMaxStreamMessageLength + 8);
        cases.push_back({"2048-bit n with a 2-million-bit e, d and iqmp that fit it", k, {kPpkFile}, false,
                         "This key would make the agent's key list too long for one reply"});
        OracleRsaNumbers longD = OracleConsistentRsa(2048);
        longD.d = AddMultiple(longD.d, longD, 100);
        cases.push_back({"d longer than n", longD, all, true});
    }
    {
        // A client's SSH-1 key now passes the same check as a file's.
        OracleRsaNumbers k = OracleConsistentRsa(1024);
        k.n = OracleAdd(k.n, {2});
        cases.push_back({"p * q != n", k, all, false});
        OracleRsaNumbers unit = OracleConsistentRsa(1024);
        unit.n = {1};
        unit.p = {1};
        unit.q = {1};
        unit.iqmp = {1};
        cases.push_back({"n = p = q = 1", unit, all, false});
        OracleRsaNumbers zero = OracleConsistentRsa(1024);
        zero.p = {};
        cases.push_back({"p = 0", zero, all, false});
    }
    cases.push_back({"1024-bit modulus", OracleConsistentRsa(1024), all, true});
    DeliverAll(cases, RsaCarrier);
}

TEST_F(KeyBounds, DsaKeys) {
    const std::vector<Road> both = {kPpkFile, kSsh2Add};
    std::vector<BoundsCase<OracleDsaNumbers>> cases;
    cases.push_back({"16384-bit p, the limit", OracleConsistentDsa(16384), both, true});
    cases.push_back({"16385-bit p", OracleConsistentDsa(16385), both, false});
    {
        // The PPK that kept the loader busy for many minutes: g^x mod p on
        // a 400000-bit p and an x as long.
        OracleDsaNumbers k = OracleConsistentDsa(1024);
        k.p = OracleRandomNumber(400000);
        k.x = OracleRandomNumber(400000);
        k.g = OracleRandomNumber(399999);
        k.y = OracleRandomNumber(399999);
        cases.push_back({"400000-bit p and x", k, {kPpkFile}, false});
    }
    const OracleDsaNumbers base = OracleConsistentDsa(1024);
    auto withX = [&](const Bytes& x) {
        OracleDsaNumbers k = base;
        k.x = x;
        k.y = OracleModExp(k.g, k.x, k.p);  // y still fits x
        return k;
    };
    cases.push_back({"x = 0", withX({}), both, false});
    cases.push_back({"x = q", withX(base.q), both, false});
    cases.push_back({"x = q + 5", withX(OracleAdd(base.q, {5})), both, false});
    cases.push_back({"x = q - 1, the limit", withX(OracleSubtract(base.q, {1})), both, true});
    {
        OracleDsaNumbers k = base;
        k.g = OracleAdd(k.g, k.p);  // the same y = g^x mod p
        cases.push_back({"g = g + p", k, both, false});
        OracleDsaNumbers longG = base;
        longG.g = OracleAdd(longG.g, OracleMultiply(longG.p, OracleRandomNumber(400000)));
        cases.push_back({"g 400000 bits long", longG, {kPpkFile}, false});
    }
    {
        OracleDsaNumbers k = base;
        k.y = OracleAdd(k.y, k.p);
        cases.push_back({"y = g^x mod p + p", k, both, false});
        OracleDsaNumbers top = base;
        top.y = OracleSubtract(top.p, {1});
        cases.push_back({"y = p - 1 (not checked against x in an add)", top, {kSsh2Add}, true});
    }
    {
        // Signing inverts the nonce as k^(q-2) mod q, which is the inverse
        // only for a prime q: a key whose q is composite would sign wrongly.
        auto withQ = [&](const Bytes& q) {
            OracleDsaNumbers k = base;
            k.q = q;
            k.x = {5};
            k.y = OracleModExp(k.g, k.x, k.p);
            return k;
        };
        cases.push_back({"q = 561, a Carmichael number", withQ({0x02, 0x31}), both, false});
        cases.push_back({"q = 2047, a strong pseudoprime to base 2", withQ({0x07, 0xff}), both, false});
        Bytes high(base.q.begin(), base.q.begin() + 10);
        high.back() |= 1;  // odd, like the low half: an odd product
        cases.push_back({"q = the product of two odd 80-bit numbers",
                         withQ(OracleMultiply(high, Bytes(base.q.end() - 10, base.q.end()))), both, false});
        cases.push_back({"q = 2053, a prime", withQ({0x08, 0x05}), both, true});
    }
    cases.push_back({"1024-bit p", base, both, true});
    DeliverAll(cases, DsaCarrier);
}

}  // namespace
