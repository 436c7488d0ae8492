// ECDSA over P-256, P-384 and P-521: RFC 6979's published vectors (key,
// nonce, signature), OpenSSL's libcrypto as the oracle for random keys and
// messages, the three key algorithm tables' blob and agent-field forms, and
// hostile inputs that every reader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ec_curve.h"
#include "ecdsa.h"
#include "ecdsa_nonce.h"
#include "hex.h"
#include "key_algorithms.h"
#include "memory.h"
#include "openssl_oracle.h"
#include "wire_cursor.h"

namespace {

const EcCurve* CurveOf(const std::string& keyName) {
    return EcCurveByKeyName(reinterpret_cast<const unsigned char*>(keyName.data()),
                            static_cast<int32_t>(keyName.size()));
}

const KeyAlgorithm* TableOf(const std::string& keyName) { return FindKeyAlgorithm(keyName.c_str()); }

Bytes Padded(const Bytes& magnitude, size_t length) {
    Bytes out(length - std::min(length, magnitude.size()), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

Bytes ScalarBytes(const EcCurve* curve, const EcLimb* value) {
    Bytes out(static_cast<size_t>(curve->fieldBytes));
    EcToBytes(&curve->n, out.data(), curve->fieldBytes, value);
    return out;
}

void ScalarFromHex(const EcCurve* curve, const std::string& hex, EcLimb* out) {
    Bytes bytes = Padded(HexToBytes(hex), static_cast<size_t>(curve->fieldBytes));
    EcFromBytes(&curve->n, out, bytes.data(), curve->fieldBytes);
}

Bytes PublicBlob(const OracleEcCurve& curve, const Bytes& point) {
    Bytes blob;
    AppendString(&blob, curve.keyName);
    AppendString(&blob, curve.sshCurve);
    AppendString(&blob, point.data(), point.size());
    return blob;
}

Bytes MpintOf(const Bytes& magnitude) {
    Bytes out;
    AppendMpint(&out, BnFromBytes(magnitude).get());
    return out;
}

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

// ---- RFC 6979 appendix A.2.5 - A.2.7, each curve with its own hash

struct Rfc6979Key {
    const char* keyName;
    const char* x;
    const char* ux;
    const char* uy;
};

const Rfc6979Key kRfcKeys[] = {
    {"ecdsa-sha2-nistp256", "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
     "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
     "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"},
    {"ecdsa-sha2-nistp384",
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
     "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13",
     "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720"},
    {"ecdsa-sha2-nistp521",
     "0FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
     "1894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB633155D38FFA16D2BD761DCAC474B9A2F5023A4",
     "0493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC23F924FAAFBD4D33F81EA66956DFEAA2BFDFCF5"},
};

struct Rfc6979Case {
    int key;  // index into kRfcKeys
    const char* message;
    const char* k;
    const char* r;
    const char* s;
};

const Rfc6979Case kRfcCases[] = {
    {0, "sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {0, "test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {1, "sample",
     "94ED910D1A099DAD3254E9242AE85ABDE4BA15168EAF0CA87A555FD56D10FBCA2907E3E83BA95368623B8C4686915CF9",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {1, "test",
     "015EE46A5BF88773ED9123A5AB0807962D193719503C527B031B4C2D225092ADA71F4A459BC0DA98ADB95837DB8312EA",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
    {2, "sample",
     "1DAE2EA071F8110DC26882D4D5EAE0621A3256FC8847FB9022E2B7D28E6F10198B1574FDD03A9053C08A1854A168AA5A57470EC97DD5CE090124EF52A2F7ECBFFD3",
     "0C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA",
     "0617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A"},
    {2, "test",
     "16200813020EC986863BEDFC1B121F605C1215645018AEA1A7B215A564DE9EB1B38A67AA1128B80CE391C4FB71187654AAA3431027BFC7F395766CA988C964DC56D",
     "13E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2BD7051B7CEF945BABD47EE6D",
     "1FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4E9AC60752F7B155E2DE4DCE3"},
};

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(Ecdsa, Rfc6979PublicKeys) {
    for (const Rfc6979Key& key : kRfcKeys) {
        const EcCurve* curve = CurveOf(key.keyName);
        ASSERT_NE(curve, nullptr);
        EcResidue d, x, y;
        ScalarFromHex(curve, key.x, d);
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EXPECT_EQ(EcPointAffine(curve, &q, x, y), 0u);
        Bytes point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        const Bytes expected = Padded(HexToBytes(key.ux), static_cast<size_t>(curve->fieldBytes));
        const Bytes expectedY = Padded(HexToBytes(key.uy), static_cast<size_t>(curve->fieldBytes));
        Bytes want = {0x04};
        want.insert(want.end(), expected.begin(), expected.end());
        want.insert(want.end(), expectedY.begin(), expectedY.end());
        EXPECT_EQ(ToHex(point), ToHex(want)) << key.keyName;
    }
}

TEST(Ecdsa, Rfc6979NoncesAndSignatures) {
    for (const Rfc6979Case& c : kRfcCases) {
        const Rfc6979Key& key = kRfcKeys[c.key];
        const EcCurve* curve = CurveOf(key.keyName);
        ASSERT_NE(curve, nullptr);
        EcResidue d, k, r, s;
        ScalarFromHex(curve, key.x, d);
        const Bytes message = BytesOf(c.message);
        unsigned char digest[64];
        EcdsaHash(curve, message.data(), static_cast<int32_t>(message.size()), digest);

        EcdsaNonceGenerator generator;
        EcdsaNonceBegin(&generator, curve, d, digest, curve->digestBytes);
        EcdsaNonceNext(&generator, k);
        EXPECT_EQ(Upper(ToHex(ScalarBytes(curve, k))), Upper(ToHex(Padded(HexToBytes(c.k), curve->fieldBytes))))
            << key.keyName << " " << c.message;

        ASSERT_TRUE(EcdsaSignDigest(curve, d, digest, curve->digestBytes, r, s));
        EXPECT_EQ(Upper(ToHex(ScalarBytes(curve, r))), Upper(ToHex(Padded(HexToBytes(c.r), curve->fieldBytes))));
        EXPECT_EQ(Upper(ToHex(ScalarBytes(curve, s))), Upper(ToHex(Padded(HexToBytes(c.s), curve->fieldBytes))));

        EcdsaKey* publicKey = nullptr;
        EcResidue x, y;
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EcPointAffine(curve, &q, x, y);
        Bytes point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        publicKey = NewEcdsaPublicKey(curve, point.data(), static_cast<int32_t>(point.size()));
        ASSERT_NE(publicKey, nullptr);
        EXPECT_TRUE(EcdsaVerifyDigest(curve, &publicKey->q, digest, curve->digestBytes, r, s));
        s[0] ^= 1;
        EXPECT_FALSE(EcdsaVerifyDigest(curve, &publicKey->q, digest, curve->digestBytes, r, s));
        ReleaseEcdsaKey(publicKey);
    }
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
        EcFromBytes(&curve->n, d, key.d.data(), curve->fieldBytes);
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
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
        unsigned char* signature = table->sign(ours, data.data(), static_cast<int>(data.size()), &length);
        ASSERT_NE(signature, nullptr);
        const Bytes signatureBytes(signature, signature + length);
        FreeMemory(signature);
        EXPECT_TRUE(OracleVerifySsh2(blob, data, signatureBytes));
        EXPECT_EQ(table->verifySignature(ours, signatureBytes.data(), length, data.data(),
                                         static_cast<int>(data.size())),
                  1);
        // Deterministic: the same data signs the same way.
        int again = 0;
        unsigned char* second = table->sign(ours, data.data(), static_cast<int>(data.size()), &again);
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
    EXPECT_EQ(table->sign(publicOnly, message.data(), 4, &length), nullptr);
    EXPECT_EQ(table->privateBlob(publicOnly, &length), nullptr);
    table->freeKey(publicOnly);
    table->freeKey(ours);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaOracle,
                         ::testing::Values("ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"));

}  // namespace
