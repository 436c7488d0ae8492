// "ssh-dss" keys and signatures against OpenSSL-generated DSA keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "pubkey/dss.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "tests/support/rsa_test_support.h"
#include "pubkey/wire_cursor.h"

namespace {

// Exercises the ssh-dss function table against keys, hashes and signatures computed by OpenSSL.
// CachedDsa generates a key once per size and index, since the tests share them; the blob and
// field builders turn its numbers into wire form, FromFields loads them as a key, and Sign and
// Verify wrap the table calls so that tests handle plain byte vectors. Keys go back through
// freeKey and returned buffers through FreeMemory. The tests cover signatures, the derivation of
// k, text and blob forms, and the inputs that the readers and the signer must refuse.
const OsslDsa& CachedDsa(int pbits, int index = 0) {
    static std::map<std::pair<int, int>, OsslDsa> cache;
    auto found = cache.find({pbits, index});
    if (found != cache.end()) {
        return found->second;
    }
    // A std::map does not move its entries on insertion, so references handed out earlier stay
    // valid as more keys are added.
    return cache.emplace(std::make_pair(pbits, index), GenerateDsa(pbits, 160)).first->second;
}

// Taking the numbers one by one lets tests put a zero or an oversized value in place of a real
// one.
Bytes DsaPublicBlob(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y) {
    Bytes blob;
    AppendString(&blob, "ssh-dss");
    for (const BIGNUM* x : {p, q, g, y}) {
        AppendMpint(&blob, x);
    }
    return blob;
}

Bytes DsaPublicBlob(const OsslDsa& key) {
    return DsaPublicBlob(key.p.get(), key.q.get(), key.g.get(), key.y.get());
}

// Unlike the public blob, this form has no algorithm name in front and ends with the private x.
Bytes DsaAgentFields(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x) {
    Bytes fields;
    for (const BIGNUM* v : {p, q, g, y, x}) {
        AppendMpint(&fields, v);
    }
    return fields;
}

Bytes DsaAgentFields(const OsslDsa& key) {
    return DsaAgentFields(key.p.get(), key.q.get(), key.g.get(), key.y.get(), key.x.get());
}

// Returns null when the fields are refused; otherwise the caller frees the key. Callers pass
// temporaries, so the key must not keep pointers into these bytes.
void* FromFields(const Bytes& fields) {
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    return kSshDssAlgorithm.fromAgentFields(&cursor);
}

// A refusal by the signer comes back as an empty vector, which cannot be mistaken for a signature
// because a real one has 55 bytes.
Bytes Sign(void* key, const Bytes& data) {
    int length = -1;
    unsigned char* blob = kSshDssAlgorithm.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
    if (blob == nullptr) {
        return Bytes();
    }
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

int Verify(void* key, const Bytes& signature, const Bytes& data) {
    return kSshDssAlgorithm.verifySignature(key, signature.data(), static_cast<int>(signature.size()), data.data(),
                                            static_cast<int>(data.size()));
}

// These 15 bytes are a 4-byte length, the 7-byte name and the length 40 of what follows. So r
// occupies bytes 15 to 34 and s bytes 35 to 54, the offsets used throughout the tests.
const Bytes kSignatureHeader = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's', 0, 0, 0, 40};

struct SizeCase {
    int pbits;
    // Number of different keys tried at this size; the indexes passed to CachedDsa run from 0 to
    // keys - 1.
    int keys;
};

class DssSignatureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DssSignatureSizes, OpenSslVerifiesAndSigningIsRepeatable) {
    const SizeCase c = GetParam();
    // The empty message and one far longer than a 64-byte SHA-1 block are the edge cases of the
    // hashing.
    const Bytes messages[] = {Bytes(), BytesOf("abc"), RandomBytes(3000)};
    for (int index = 0; index < c.keys; index++) {
        const OsslDsa& ossl = CachedDsa(c.pbits, index);
        void* key = FromFields(DsaAgentFields(ossl));
        ASSERT_NE(key, nullptr);
        // Starts empty so that the first comparison passes. An r repeated for different data would
        // mean k was reused, and two such signatures are enough to compute x.
        Bytes previousR;
        for (const Bytes& data : messages) {
            Bytes blob = Sign(key, data);
            ASSERT_EQ(blob.size(), 55u);
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 15), kSignatureHeader);
            Bytes r(blob.begin() + 15, blob.begin() + 35);
            Bytes s(blob.begin() + 35, blob.end());
            EXPECT_TRUE(OsslDsaVerify(ossl, data, r, s)) << c.pbits << " bits, key " << index;
            // Holds because k is derived from the key and the data instead of being drawn at
            // random.
            EXPECT_EQ(Sign(key, data), blob) << "same data, same signature";
            EXPECT_NE(r, previousR) << "different data, different r";
            previousR = r;

            EXPECT_EQ(Verify(key, blob, data), 1);
            // Drops the header, leaving r and s alone, which the verifier must accept as well.
            Bytes raw(blob.begin() + 15, blob.end());
            EXPECT_EQ(Verify(key, raw, data), 1) << "40-byte form";
            Bytes other = data;
            other.push_back(1);
            EXPECT_EQ(Verify(key, blob, other), 0);
            Bytes corrupt = blob;
            // Byte 40 lies inside s, so the header and r stay intact and the failure has to come
            // from the signature equation.
            corrupt[40] ^= 0x04;
            EXPECT_EQ(Verify(key, corrupt, data), 0);
        }
        kSshDssAlgorithm.freeKey(key);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DssSignatureSizes, ::testing::Values(SizeCase{1024, 3}, SizeCase{2048, 2}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "P" + std::to_string(info.param.pbits);
                         });

TEST(DssSignature, LeadingZeroBytesOfRAndSAreWritten) {
    const OsslDsa& ossl = CachedDsa(1024);
    void* key = FromFields(DsaAgentFields(ossl));
    ASSERT_NE(key, nullptr);
    bool found = false;
    // With a 160-bit q, r and s each start with a zero byte at least about once in 256 signatures,
    // so 4000 different messages all but surely produce one.
    for (int i = 0; i < 4000 && !found; i++) {
        Bytes data = BytesOf("short r or s " + std::to_string(i));
        Bytes blob = Sign(key, data);
        ASSERT_EQ(blob.size(), 55u);
        // Both numbers have fixed 20-byte slots. Had a leading zero been dropped, s would start a
        // byte early and the size would no longer be 55.
        if (blob[15] == 0 || blob[35] == 0) {
            found = true;
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 15), kSignatureHeader);
            EXPECT_TRUE(OsslDsaVerify(ossl, data, Bytes(blob.begin() + 15, blob.begin() + 35),
                                      Bytes(blob.begin() + 35, blob.end())));
        }
    }
    EXPECT_TRUE(found);
    kSshDssAlgorithm.freeKey(key);
}

// k recomputed from its definition with OpenSSL's SHA-512: candidate 0 is
// SHA-512(SHA-512(label, zero, mpint x), SHA-1(data)) mod q.
TEST(DssSignature, DeterministicKFollowsItsDerivation) {
    const OsslDsa& ossl = CachedDsa(1024);
    Bignum q = ToBignum(ossl.q.get());
    Bignum x = ToBignum(ossl.x.get());
    BN_CTX* ctx = BN_CTX_new();
    for (const char* text : {"", "one", "two"}) {
        Bytes digest = OracleSha1(BytesOf(text));
        Bignum k = nullptr;
        Bignum kinv = nullptr;
        ASSERT_TRUE(DsaDeterministicK(q, x, digest.data(), &k, &kinv));

        // The 30 bytes include the label's terminating zero, which is the zero in the formula
        // above; the next line confirms that the count reaches it.
        Bytes first(kDsaKGeneratorLabel, kDsaKGeneratorLabel + 30);
        EXPECT_EQ(first.back(), 0);
        // The mpint form brings its own 4-byte length, so the hash covers that length as well as
        // the digits of x.
        AppendMpint(&first, ossl.x.get());
        Bytes h(64);
        EVP_Digest(first.data(), first.size(), h.data(), nullptr, EVP_sha512(), nullptr);
        Bytes second = h;
        // The second hash takes 64 + 20 = 84 bytes: the inner SHA-512 followed by the SHA-1 of the
        // data.
        second.insert(second.end(), digest.begin(), digest.end());
        Bytes candidate(64);
        EVP_Digest(second.data(), second.size(), candidate.data(), nullptr, EVP_sha512(), nullptr);
        BnPtr expected = BnFromBytes(candidate);
        // Only candidate 0 is worked out here, so the test counts on the first candidate being the
        // one kept.
        BN_mod(expected.get(), expected.get(), ossl.q.get(), ctx);
        EXPECT_EQ(BN_cmp(FromBignum(k).get(), expected.get()), 0) << text;
        BnPtr product(BN_new());
        // k times kinv must be 1 mod q, which checks the returned inverse without computing a
        // second one.
        BN_mod_mul(product.get(), FromBignum(k).get(), FromBignum(kinv).get(), ossl.q.get(), ctx);
        EXPECT_TRUE(BN_is_one(product.get()));
        BignumRelease(k);
        BignumRelease(kinv);
    }
    BN_CTX_free(ctx);

    Bytes digest = OracleSha1(BytesOf("q too small"));
    Bignum k = nullptr;
    Bignum kinv = nullptr;
    // Modulo 1 every candidate is 0 and modulo 0 is undefined, so neither order can yield a k. The
    // outputs must stay null on failure, leaving the caller nothing to release.
    EXPECT_FALSE(DsaDeterministicK(BignumOne, x, digest.data(), &k, &kinv));
    EXPECT_FALSE(DsaDeterministicK(BignumZero, x, digest.data(), &k, &kinv));
    EXPECT_FALSE(DsaDeterministicK(q, nullptr, digest.data(), &k, &kinv));
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(kinv, nullptr);
    BignumRelease(x);
    BignumRelease(q);
}

// Signing works in constant time (the nonce by mask, its inverse as
// k^(q-2)); the signatures are those of the textbook formula, computed here
// with OpenSSL: r = (g^k mod p) mod q, s = k^-1 (H + x r) mod q, k from
// DsaDeterministicK (whose derivation the test above checks).
TEST(DssSignature, ConstantTimeSigningGivesTheTextbookSignature) {
    BN_CTX* ctx = BN_CTX_new();
    for (int pbits : {1024, 2048}) {
        const OsslDsa& ossl = CachedDsa(pbits);
        void* key = FromFields(DsaAgentFields(ossl));
        ASSERT_NE(key, nullptr);
        Bignum q = ToBignum(ossl.q.get());
        Bignum x = ToBignum(ossl.x.get());
        for (int i = 0; i < 24; ++i) {
            const Bytes data = BytesOf("message " + std::to_string(i));
            const Bytes digest = OracleSha1(data);
            Bignum k = nullptr, kinv = nullptr;
            ASSERT_TRUE(DsaDeterministicK(q, x, digest.data(), &k, &kinv));
            BnPtr bk = FromBignum(k), r(BN_new()), s(BN_new()), t(BN_new());
            BN_mod_exp(r.get(), ossl.g.get(), bk.get(), ossl.p.get(), ctx);
            BN_mod(r.get(), r.get(), ossl.q.get(), ctx);
            BN_mod_mul(t.get(), ossl.x.get(), r.get(), ossl.q.get(), ctx);
            // The digest goes in as a plain 160-bit number that may exceed q; the modular addition
            // reduces the sum.
            BN_mod_add(t.get(), t.get(), BnFromBytes(digest).get(), ossl.q.get(), ctx);
            // The inverse comes from OpenSSL and not from kinv, so the expected bytes depend on
            // DsaDeterministicK for k alone.
            BN_mod_inverse(s.get(), bk.get(), ossl.q.get(), ctx);
            BN_mod_mul(s.get(), s.get(), t.get(), ossl.q.get(), ctx);
            Bytes expected = kSignatureHeader;
            for (const BIGNUM* v : {r.get(), s.get()}) {
                // A value that fits in 19 bytes gets one leading zero, matching the fixed slots of
                // the signature.
                const Bytes padded = BnBytesPadded(v, 20);
                expected.insert(expected.end(), padded.begin(), padded.end());
            }
            EXPECT_EQ(Sign(key, data), expected) << pbits << " " << i;
            BignumRelease(k);
            BignumRelease(kinv);
        }
        BignumRelease(x);
        BignumRelease(q);
        kSshDssAlgorithm.freeKey(key);
    }
    BN_CTX_free(ctx);
}

TEST(DssKeys, BlobsAndTexts) {
    for (int pbits : {1024, 2048}) {
        const OsslDsa& ossl = CachedDsa(pbits);
        void* key = FromFields(DsaAgentFields(ossl));
        ASSERT_NE(key, nullptr);
        Bytes expectedBlob = DsaPublicBlob(ossl);
        int length = -1;
        unsigned char* blob = kSshDssAlgorithm.publicBlob(key, &length);
        EXPECT_EQ(Bytes(blob, blob + length), expectedBlob);
        FreeMemory(blob);

        char* fingerprint = kSshDssAlgorithm.fingerprint(key);
        // The text is the name, the bit length of p and the MD5 of the whole public blob, name
        // string included.
        EXPECT_EQ(std::string(fingerprint),
                  "ssh-dss " + std::to_string(pbits) + " " + FingerprintHex(OracleMd5(expectedBlob)));
        FreeMemory(fingerprint);

        char* hex = kSshDssAlgorithm.formatHex(key);
        // Only the four public numbers are printed, in blob order; x does not appear.
        EXPECT_EQ(std::string(hex), "0x" + HexOf(ossl.p.get()) + ",0x" + HexOf(ossl.q.get()) + ",0x" +
                                        HexOf(ossl.g.get()) + ",0x" + HexOf(ossl.y.get()));
        FreeMemory(hex);

        Bytes privateBlob;
        // The private blob is x alone as an mpint, since the other numbers are already in the
        // public blob.
        AppendMpint(&privateBlob, ossl.x.get());
        unsigned char* written = kSshDssAlgorithm.privateBlob(key, &length);
        EXPECT_EQ(Bytes(written, written + length), privateBlob);
        FreeMemory(written);

        Bytes fields = DsaAgentFields(ossl);
        // A null buffer of size 0 asks for the space needed. The second call, given exactly that
        // much, must return the same count and fill it.
        EXPECT_EQ(kSshDssAlgorithm.toAgentFields(key, nullptr, 0), static_cast<int>(fields.size()));
        Bytes out(fields.size(), 0);
        EXPECT_EQ(kSshDssAlgorithm.toAgentFields(key, out.data(), static_cast<int>(out.size())),
                  static_cast<int>(fields.size()));
        EXPECT_EQ(out, fields);

        EXPECT_EQ(kSshDssAlgorithm.publicBlobBits(expectedBlob.data(), static_cast<int>(expectedBlob.size())),
                  pbits);
        kSshDssAlgorithm.freeKey(key);
    }
    EXPECT_STREQ(kSshDssAlgorithm.name, "ssh-dss");
}

TEST(DssKeys, FromPublicBlobRules) {
    const OsslDsa& ossl = CachedDsa(1024);
    Bytes blob = DsaPublicBlob(ossl);
    // An extra byte after y is ignored, not refused.
    Bytes trailing = blob;
    trailing.push_back(7);
    void* key = kSshDssAlgorithm.fromPublicBlob(trailing.data(), static_cast<int>(trailing.size()));
    ASSERT_NE(key, nullptr);
    // A key read from a public blob has no x, and that null is how it differs from a full key.
    EXPECT_EQ(static_cast<DssKey*>(key)->x, nullptr);
    kSshDssAlgorithm.freeKey(key);
    // Tries every proper prefix, the empty one included, so a cut inside a length, the name or any
    // number has to be noticed.
    for (size_t cut = 0; cut < blob.size(); cut++) {
        EXPECT_EQ(kSshDssAlgorithm.fromPublicBlob(blob.data(), static_cast<int>(cut)), nullptr) << cut;
    }
    BnPtr zero = BnFromWord(0);
    // Both p and q serve as moduli, so a zero in either place has to be refused before any
    // arithmetic.
    Bytes zeroP = DsaPublicBlob(zero.get(), ossl.q.get(), ossl.g.get(), ossl.y.get());
    Bytes zeroQ = DsaPublicBlob(ossl.p.get(), zero.get(), ossl.g.get(), ossl.y.get());
    EXPECT_EQ(kSshDssAlgorithm.fromPublicBlob(zeroP.data(), static_cast<int>(zeroP.size())), nullptr);
    EXPECT_EQ(kSshDssAlgorithm.fromPublicBlob(zeroQ.data(), static_cast<int>(zeroQ.size())), nullptr);
    // Each of p, q, g, y written without its sign byte reads as negative.
    for (int which = 0; which < 4; which++) {
        Bytes negative;
        AppendString(&negative, "ssh-dss");
        const BIGNUM* numbers[] = {ossl.p.get(), ossl.q.get(), ossl.g.get(), ossl.y.get()};
        for (int i = 0; i < 4; i++) {
            if (i == which) {
                Bytes raw = BnBytes(numbers[i]);
                // BnBytes gives the magnitude without a sign byte. p and q already have their top
                // bit set at these sizes, but g and y may not, so the bit is forced to make the
                // number read as negative.
                raw[0] |= 0x80;
                AppendString(&negative, raw.data(), raw.size());
            } else {
                AppendMpint(&negative, numbers[i]);
            }
        }
        EXPECT_EQ(kSshDssAlgorithm.fromPublicBlob(negative.data(), static_cast<int>(negative.size())), nullptr)
            << which;
    }
}

TEST(DssKeys, CreateKeyChecks) {
    const OsslDsa& ossl = CachedDsa(1024);
    Bytes publicBlob = DsaPublicBlob(ossl);
    Bytes check;
    // The check value hashes p, q and g as mpints; y and x are not part of it.
    for (const BIGNUM* x : {ossl.p.get(), ossl.q.get(), ossl.g.get()}) {
        AppendMpint(&check, x);
    }
    Bytes checkValue = OracleSha1(check);
    Bytes wrongValue = checkValue;
    wrongValue[5] ^= 1;
    // Raising g to x + 1 gives y times g, which differs from y, so this key must fail the
    // comparison with the public blob.
    BnPtr xPlus1 = Bn(ossl.x.get());
    BN_add_word(xPlus1.get(), 1);

    struct Case {
        const char* name;
        Bytes privateBlob;
        bool accepted;
    };
    // Builds a private blob from x and, unless value is null, a check string after it.
    auto blob = [](const BIGNUM* x, const Bytes* value) {
        Bytes out;
        AppendMpint(&out, x);
        if (value != nullptr) {
            AppendString(&out, value->data(), value->size());
        }
        return out;
    };
    // One byte is changed as well as one dropped, so this string would not match even as a prefix;
    // its acceptance shows that a length other than 20 is skipped.
    Bytes shortValue(checkValue.begin(), checkValue.end() - 1);
    shortValue[0] ^= 1;
    // The string still announces 20 bytes but has only 19. Its contents are wrong too, so
    // accepting it shows that nothing was compared.
    Bytes cutValue = blob(ossl.x.get(), &wrongValue);
    cutValue.pop_back();  // a string not present in full: no check made
    const Case cases[] = {
        {"x alone", blob(ossl.x.get(), nullptr), true},
        {"matching check value", blob(ossl.x.get(), &checkValue), true},
        {"wrong check value", blob(ossl.x.get(), &wrongValue), false},
        {"19-byte check string skipped", blob(ossl.x.get(), &shortValue), true},
        {"truncated check string skipped", cutValue, true},
        {"g^x != y", blob(xPlus1.get(), nullptr), false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        void* key = kSshDssAlgorithm.createKey(publicBlob.data(), static_cast<int>(publicBlob.size()),
                                               c.privateBlob.data(), static_cast<int>(c.privateBlob.size()));
        EXPECT_EQ(key != nullptr, c.accepted) << c.name;
        if (key != nullptr) {
            // Being accepted is not enough: the key must also produce a signature that OpenSSL
            // verifies under the original public key.
            Bytes data = BytesOf(c.name);
            Bytes signature = Sign(key, data);
            EXPECT_TRUE(OsslDsaVerify(ossl, data, Bytes(signature.begin() + 15, signature.begin() + 35),
                                      Bytes(signature.begin() + 35, signature.end())));
            kSshDssAlgorithm.freeKey(key);
        }
    }
}

TEST(DssKeys, AgentFieldsRules) {
    const OsslDsa& ossl = CachedDsa(1024);
    Bytes fields = DsaAgentFields(ossl);
    // Every cut falls before the end of x, the last field, so no partial set of numbers may
    // produce a key.
    for (size_t cut = 0; cut < fields.size(); cut++) {
        Bytes part(fields.begin(), fields.begin() + static_cast<long>(cut));
        EXPECT_EQ(FromFields(part), nullptr) << cut;
    }

    // y is not compared with g^x: accepted, but its signatures do not
    // verify under its own public key.
    BnPtr yPlus1 = Bn(ossl.y.get());
    BN_add_word(yPlus1.get(), 1);
    void* mismatched = FromFields(DsaAgentFields(ossl.p.get(), ossl.q.get(), ossl.g.get(), yPlus1.get(), ossl.x.get()));
    ASSERT_NE(mismatched, nullptr);
    Bytes data = BytesOf("mismatch");
    Bytes signature = Sign(mismatched, data);
    ASSERT_EQ(signature.size(), 55u);
    EXPECT_EQ(Verify(mismatched, signature, data), 0);
    kSshDssAlgorithm.freeKey(mismatched);

    BnPtr zero = BnFromWord(0);
    BnPtr one = BnFromWord(1);
    BnPtr wideQ(BN_new());  // 161 bits
    // 2^160 + 1 is the smallest odd number one bit too wide. With such a q, r or s could outgrow
    // its 20-byte slot.
    BN_set_bit(wideQ.get(), 160);
    BN_add_word(wideQ.get(), 1);
    struct Case {
        const char* name;
        Bytes fields;
    };
    const Case cases[] = {
        {"q = 0", DsaAgentFields(ossl.p.get(), zero.get(), ossl.g.get(), ossl.y.get(), ossl.x.get())},
        {"p = 0", DsaAgentFields(zero.get(), ossl.q.get(), ossl.g.get(), ossl.y.get(), ossl.x.get())},
        {"q = 1", DsaAgentFields(ossl.p.get(), one.get(), ossl.g.get(), ossl.y.get(), ossl.x.get())},
        {"q of 161 bits", DsaAgentFields(ossl.p.get(), wideQ.get(), ossl.g.get(), ossl.y.get(), ossl.x.get())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromFields(c.fields), nullptr) << c.name;
    }
    // The same wide q must also be refused when the key arrives as a public and a private blob.
    Bytes widePublic = DsaPublicBlob(ossl.p.get(), wideQ.get(), ossl.g.get(), ossl.y.get());
    Bytes privateBlob;
    AppendMpint(&privateBlob, ossl.x.get());
    EXPECT_EQ(kSshDssAlgorithm.createKey(widePublic.data(), static_cast<int>(widePublic.size()), privateBlob.data(),
                                         static_cast<int>(privateBlob.size())),
              nullptr);
}

// Keys the readers refuse, made by hand: signing refuses them at once.
TEST(DssKeys, SignRefusesUnusableSubgroupOrders) {
    const OsslDsa& ossl = CachedDsa(1024);
    BnPtr wideQ(BN_new());
    // This gives 201 bits, well past the 160 that the signature format holds; q = 1 below is the
    // opposite extreme, where every residue is 0.
    BN_set_bit(wideQ.get(), 200);
    BN_add_word(wideQ.get(), 1);
    BnPtr one = BnFromWord(1);
    for (const BIGNUM* q : {one.get(), wideQ.get()}) {
        // Filling the struct directly gets past the readers, so the refusal has to come from the
        // signer's own check of q.
        DssKey* key = AllocArrayOf<DssKey>(1);
        key->p = ToBignum(ossl.p.get());
        key->q = ToBignum(q);
        key->g = ToBignum(ossl.g.get());
        key->y = ToBignum(ossl.y.get());
        key->x = ToBignum(ossl.x.get());
        Bytes data = BytesOf("refused");
        EXPECT_TRUE(Sign(key, data).empty());
        ReleaseDssKey(key);
    }
    Bytes publicBlob = DsaPublicBlob(ossl);
    DssKey* publicOnly =
        static_cast<DssKey*>(kSshDssAlgorithm.fromPublicBlob(publicBlob.data(), static_cast<int>(publicBlob.size())));
    ASSERT_NE(publicOnly, nullptr);
    EXPECT_TRUE(Sign(publicOnly, BytesOf("no x")).empty());
    // The length pointer is null here, so the refusal for a missing x must not try to store a
    // length.
    EXPECT_EQ(kSshDssAlgorithm.privateBlob(publicOnly, nullptr), nullptr);
    kSshDssAlgorithm.freeKey(publicOnly);
}

}  // namespace
