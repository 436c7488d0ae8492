// "ssh-rsa" blobs, agent fields, texts and the consistency check; the SSH-1
// public forms and fingerprint. Expected bytes and texts come from OpenSSL's
// numbers encoded by the tests themselves, digests from OpenSSL's MD5.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <string>

#include "framework/base/memory.h"
#include "pubkey/fingerprint.h"
#include "pubkey/rsa.h"
#include "tests/support/rsa_test_support.h"
#include "pubkey/wire_cursor.h"

namespace {

// Copies the blob into a vector and hands the block back through FreeMemory, so tests compare by
// value and have nothing to release. The key must not be null and stays the caller's.
Bytes PublicBlobOf(void* key) {
    int length = -1;
    unsigned char* blob = kSshRsaAlgorithm.publicBlob(key, &length);
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

// The cursor is copied out whether or not a key was made, and it points into fields, so fields
// must outlive it. A null result means the fields were refused; a key that is returned goes back
// through freeKey.
void* FromFields(const Bytes& fields, WireCursor* cursorOut = nullptr) {
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    void* key = kSshRsaAlgorithm.fromAgentFields(&cursor);
    if (cursorOut != nullptr) {
        *cursorOut = cursor;
    }
    return key;
}

TEST(RsaBlobs, PublicBlobAndTextsMatchIndependentEncodings) {
    // At 1023 bits the top byte of n has its high bit clear and the mpint takes 128 bytes; at 1024
    // the high bit is set and a zero sign byte makes it 129. The sizes thus cover both forms.
    for (int bits : {1023, 1024, 2048}) {
        const OsslRsa& ossl = CachedRsa(bits);
        void* key = FromFields(RsaAgentFields(ossl));
        ASSERT_NE(key, nullptr);
        Bytes expectedBlob = RsaPublicBlob(ossl);
        EXPECT_EQ(PublicBlobOf(key), expectedBlob);
        // Literal bytes, so the name string is held to something other than the test's own
        // encoder: a four-byte length of 7 and seven characters, 11 bytes in all.
        EXPECT_EQ(Bytes(expectedBlob.begin(), expectedBlob.begin() + 11),
                  (Bytes{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'}));

        char* fingerprint = kSshRsaAlgorithm.fingerprint(key);
        std::string expected = "ssh-rsa " + std::to_string(bits) + " " + FingerprintHex(OracleMd5(expectedBlob));
        EXPECT_EQ(std::string(fingerprint), expected);
        // Checks the expected text itself: 16 digest bytes give 32 hex digits and 15 colons
        // between them, 47 characters after the last space.
        EXPECT_EQ(expected.size() - expected.rfind(' ') - 1, 47u);
        FreeMemory(fingerprint);

        char* hex = kSshRsaAlgorithm.formatHex(key);
        EXPECT_EQ(std::string(hex), "0x" + HexOf(ossl.e.get()) + ",0x" + HexOf(ossl.n.get()));
        FreeMemory(hex);

        // The bit count is read from the blob alone, with no key made, and must agree with the
        // count in the fingerprint text.
        EXPECT_EQ(kSshRsaAlgorithm.publicBlobBits(expectedBlob.data(), static_cast<int>(expectedBlob.size())), bits);
        EXPECT_STREQ(kSshRsaAlgorithm.name, "ssh-rsa");
        kSshRsaAlgorithm.freeKey(key);
    }
}

TEST(RsaBlobs, FromPublicBlobRules) {
    const OsslRsa& ossl = CachedRsa(1024);
    Bytes blob = RsaPublicBlob(ossl);

    void* key = kSshRsaAlgorithm.fromPublicBlob(blob.data(), static_cast<int>(blob.size()));
    ASSERT_NE(key, nullptr);
    const RsaKey* rsa = static_cast<const RsaKey*>(key);
    EXPECT_EQ(BN_cmp(FromBignum(rsa->modulus).get(), ossl.n.get()), 0);
    EXPECT_EQ(BN_cmp(FromBignum(rsa->exponent).get(), ossl.e.get()), 0);
    EXPECT_EQ(rsa->privateExponent, nullptr);
    // These two fields stay 0 on this path, while ReadSsh1PublicKey fills them in. Code given a
    // key from a public blob has to take the size from the modulus itself.
    EXPECT_EQ(rsa->bits, 0);
    EXPECT_EQ(rsa->modulusBytes, 0);
    kSshRsaAlgorithm.freeKey(key);

    // Only the name and the two numbers are read, so bytes after n do not make the blob invalid.
    Bytes trailing = blob;
    trailing.insert(trailing.end(), {1, 2, 3});
    key = kSshRsaAlgorithm.fromPublicBlob(trailing.data(), static_cast<int>(trailing.size()));
    EXPECT_NE(key, nullptr);
    kSshRsaAlgorithm.freeKey(key);

    // Unsigned reader: n without its sign byte reads as the same number.
    Bytes unsignedBlob;
    AppendString(&unsignedBlob, "ssh-rsa");
    AppendMpint(&unsignedBlob, ossl.e.get());
    // n has 1024 bits, so its top bit is set and this string is 128 bytes long where AppendMpint
    // would write 129. A signed reader would take it for a negative number.
    Bytes nBytes = BnBytes(ossl.n.get());
    AppendString(&unsignedBlob, nBytes.data(), nBytes.size());
    key = kSshRsaAlgorithm.fromPublicBlob(unsignedBlob.data(), static_cast<int>(unsignedBlob.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(BN_cmp(FromBignum(static_cast<RsaKey*>(key)->modulus).get(), ossl.n.get()), 0);
    kSshRsaAlgorithm.freeKey(key);

    // The blob ends with the last byte of n, so every shorter length, from 0 to one byte less,
    // cuts into something needed. The two readers report it differently: null for the key, -1 for
    // the bit count.
    for (size_t cut = 0; cut < blob.size(); cut++) {
        EXPECT_EQ(kSshRsaAlgorithm.fromPublicBlob(blob.data(), static_cast<int>(cut)), nullptr) << cut;
        EXPECT_EQ(kSshRsaAlgorithm.publicBlobBits(blob.data(), static_cast<int>(cut)), -1) << cut;
    }

    Bytes longName;
    // The explicit count of 8 keeps the zero byte in the string. A comparison that stopped at the
    // terminator would see "ssh-rsa" and accept it, so the name's length has to be compared too.
    AppendString(&longName, std::string("ssh-rsa\0", 8));
    AppendMpint(&longName, ossl.e.get());
    AppendMpint(&longName, ossl.n.get());
    EXPECT_EQ(kSshRsaAlgorithm.fromPublicBlob(longName.data(), static_cast<int>(longName.size())), nullptr);
    Bytes otherName = blob;
    // Bytes 4 to 10 hold the name, so this turns it into "ssh-rds". The length is still 7, and
    // only comparing the characters can refuse it.
    otherName[9] = 'd';
    otherName[10] = 's';
    EXPECT_EQ(kSshRsaAlgorithm.fromPublicBlob(otherName.data(), static_cast<int>(otherName.size())), nullptr);
}

TEST(RsaBlobs, CreateKeyAndPrivateBlob) {
    const OsslRsa& ossl = CachedRsa(1024);
    Bytes publicBlob = RsaPublicBlob(ossl);
    Bytes privateBlob = RsaPrivateBlob(ossl);
    // The public numbers come from one blob and the private ones from the other. Writing the
    // private blob again must give the same bytes, which shows that none of its numbers was lost
    // or altered.
    void* key = kSshRsaAlgorithm.createKey(publicBlob.data(), static_cast<int>(publicBlob.size()),
                                           privateBlob.data(), static_cast<int>(privateBlob.size()));
    ASSERT_NE(key, nullptr);
    int length = -1;
    unsigned char* written = kSshRsaAlgorithm.privateBlob(key, &length);
    EXPECT_EQ(Bytes(written, written + length), privateBlob);
    FreeMemory(written);
    kSshRsaAlgorithm.freeKey(key);

    for (size_t cut = 0; cut < privateBlob.size(); cut++) {
        EXPECT_EQ(kSshRsaAlgorithm.createKey(publicBlob.data(), static_cast<int>(publicBlob.size()),
                                             privateBlob.data(), static_cast<int>(cut)),
                  nullptr)
            << cut;
    }
    // Ten bytes end one short of the 11 that the name string takes, so the public half fails
    // although the private blob is whole.
    EXPECT_EQ(kSshRsaAlgorithm.createKey(publicBlob.data(), 10, privateBlob.data(),
                                         static_cast<int>(privateBlob.size())),
              nullptr);
}

TEST(RsaBlobs, AgentFieldsRoundTrip) {
    const OsslRsa& ossl = CachedRsa(2048);
    Bytes fields = RsaAgentFields(ossl);
    // A string after the six numbers, to show that the reader leaves it for its caller: the cursor
    // must point at the comment's length, not at the end of the data.
    Bytes withComment = fields;
    AppendString(&withComment, "comment");
    WireCursor cursor;
    void* key = FromFields(withComment, &cursor);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(cursor.position, withComment.data() + fields.size()) << "the cursor stops after q";

    // A null buffer of size 0 asks only for the length needed.
    int needed = kSshRsaAlgorithm.toAgentFields(key, nullptr, 0);
    EXPECT_EQ(needed, static_cast<int>(fields.size()));
    // One byte short: the return value is still the length needed, so a caller learns of the
    // failure by comparing it with the size it passed, not from a negative result.
    Bytes tooSmall(fields.size() - 1, 0xaa);
    EXPECT_EQ(kSshRsaAlgorithm.toAgentFields(key, tooSmall.data(), static_cast<int>(tooSmall.size())), needed);
    EXPECT_EQ(tooSmall, Bytes(fields.size() - 1, 0xaa)) << "nothing written when it does not fit";
    Bytes out(fields.size() + 3, 0xaa);
    EXPECT_EQ(kSshRsaAlgorithm.toAgentFields(key, out.data(), static_cast<int>(out.size())), needed);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + needed), fields);
    kSshRsaAlgorithm.freeKey(key);

    for (size_t cut = 0; cut < fields.size(); cut++) {
        Bytes part(fields.begin(), fields.begin() + static_cast<long>(cut));
        EXPECT_EQ(FromFields(part), nullptr) << cut;
    }
}

// Agent fields with one number replaced.
Bytes FieldsWith(const OsslRsa& ossl, int which, const BIGNUM* value) {
    // The order is that of the agent fields, and which indexes this array, so it must be 0 to 5.
    // Only the pointer is replaced; the numbers in ossl stay as they are.
    const BIGNUM* numbers[] = {ossl.n.get(), ossl.e.get(), ossl.d.get(), ossl.iqmp.get(), ossl.p.get(), ossl.q.get()};
    numbers[which] = value;
    Bytes fields;
    for (const BIGNUM* x : numbers) {
        AppendMpint(&fields, x);
    }
    return fields;
}

// Indexes for FieldsWith, so the order here must match its array: kD is 2 and replaces the third
// number.
enum Field { kN, kE, kD, kIqmp, kP, kQ };

TEST(RsaCheck, RefusesInconsistentKeys) {
    const OsslRsa& ossl = CachedRsa(1024);
    BN_CTX* ctx = BN_CTX_new();
    // Adding 2 rather than 1 keeps n odd, and d likewise, so the wrong number cannot be told by
    // its parity.
    BnPtr nPlus2 = Bn(ossl.n.get());
    BN_add_word(nPlus2.get(), 2);
    BnPtr dPlus2 = Bn(ossl.d.get());
    BN_add_word(dPlus2.get(), 2);
    // q * (iqmp + 1) is 1 + q mod p, which is not 1 because p does not divide q, so the altered
    // number is never an inverse.
    BnPtr iqmpPlus1 = Bn(ossl.iqmp.get());
    BN_add_word(iqmpPlus1.get(), 1);
    BnPtr zero = BnFromWord(0);
    BnPtr one = BnFromWord(1);
    BnPtr two = BnFromWord(2);
    BN_CTX_free(ctx);
    struct Case {
        const char* name;
        Bytes fields;
    };
    const Case cases[] = {
        {"p * q != n", FieldsWith(ossl, kN, nPlus2.get())},
        {"wrong d", FieldsWith(ossl, kD, dPlus2.get())},
        {"wrong iqmp", FieldsWith(ossl, kIqmp, iqmpPlus1.get())},
        {"p = 0", FieldsWith(ossl, kP, zero.get())},
        {"q = 0", FieldsWith(ossl, kQ, zero.get())},
        {"p = 1", FieldsWith(ossl, kP, one.get())},
        {"q = 1", FieldsWith(ossl, kQ, one.get())},
        {"p = 2", FieldsWith(ossl, kP, two.get())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromFields(c.fields), nullptr) << c.name;
    }
    // p = 1 and q = n (and the other way) pass p * q = n; the check must
    // still refuse them without using 0 as a modulus.
    Bytes oneTimesN = FieldsWith(ossl, kP, one.get());
    Bytes withQn;
    // The product is right here, so the refusal has to come from another condition. The smaller
    // factor stands first in this list and last in the one below, so neither order may let the key
    // through.
    for (const BIGNUM* x : {ossl.n.get(), ossl.e.get(), ossl.d.get(), ossl.iqmp.get(), one.get(), ossl.n.get()}) {
        AppendMpint(&withQn, x);
    }
    EXPECT_EQ(FromFields(withQn), nullptr);
    Bytes withPn;
    for (const BIGNUM* x : {ossl.n.get(), ossl.e.get(), ossl.d.get(), ossl.iqmp.get(), ossl.n.get(), one.get()}) {
        AppendMpint(&withPn, x);
    }
    EXPECT_EQ(FromFields(withPn), nullptr);
}

// A wrong iqmp is made good only when the primes arrive smaller first. With the larger one first
// it is refused, as the "wrong iqmp" case above shows.
TEST(RsaCheck, SmallerPrimeFirstIsExchangedAndIqmpRecomputed) {
    const OsslRsa& ossl = CachedRsa(1024);
    // p and q exchanged, iqmp left wrong: the check puts the larger prime
    // first and recomputes q^-1 mod p itself.
    Bytes fields;
    // The fourth place, iqmp's, holds e as a plainly wrong value, and the last two hold q, then p.
    // A check that exchanged the primes but kept the given iqmp would fail the last comparison
    // below.
    for (const BIGNUM* x : {ossl.n.get(), ossl.e.get(), ossl.d.get(), ossl.e.get(), ossl.q.get(), ossl.p.get()}) {
        AppendMpint(&fields, x);
    }
    void* key = FromFields(fields);
    ASSERT_NE(key, nullptr);
    const RsaKey* rsa = static_cast<const RsaKey*>(key);
    EXPECT_EQ(BN_cmp(FromBignum(rsa->p).get(), ossl.p.get()), 0);
    EXPECT_EQ(BN_cmp(FromBignum(rsa->q).get(), ossl.q.get()), 0);
    EXPECT_EQ(BN_cmp(FromBignum(rsa->iqmp).get(), ossl.iqmp.get()), 0);
    kSshRsaAlgorithm.freeKey(key);

    // The same through RsaCheckKey directly, and p = q is refused.
    RsaKey* direct = RsaKeyFromOssl(ossl);
    EXPECT_TRUE(RsaCheckKey(direct));
    // Only the pointers trade places and iqmp is left as it was, so the record is inconsistent
    // until RsaCheckKey puts it right in place.
    std::swap(direct->p, direct->q);
    EXPECT_TRUE(RsaCheckKey(direct));
    EXPECT_EQ(BN_cmp(FromBignum(direct->p).get(), ossl.p.get()), 0);
    BignumRelease(direct->q);
    // A clone, not a second pointer to p, so that each number has a block of its own when the key
    // is released.
    direct->q = BignumClone(direct->p);
    EXPECT_FALSE(RsaCheckKey(direct));
    ReleaseRsaKey(direct);

    RsaKey* missing = RsaKeyFromOssl(ossl);
    // A missing number is refused rather than computed from p and q. The field is set to null
    // after the release so that ReleaseRsaKey does not meet the old pointer.
    BignumRelease(missing->iqmp);
    missing->iqmp = nullptr;
    EXPECT_FALSE(RsaCheckKey(missing));
    ReleaseRsaKey(missing);
}

// SSH-1 forms.

Bytes Ssh1Form(const OsslRsa& ossl, bool exponentFirst, uint32_t bits) {
    // bits is written as given and not derived from n, which lets a test declare a count that
    // disagrees with the modulus.
    Bytes form;
    AppendUint32(&form, bits);
    if (exponentFirst) {
        AppendSsh1Integer(&form, ossl.e.get());
    }
    AppendSsh1Integer(&form, ossl.n.get());
    if (!exponentFirst) {
        AppendSsh1Integer(&form, ossl.e.get());
    }
    return form;
}

RsaKey* NewZeroKey() {
    RsaKey* key = AllocArrayOf<RsaKey>(1);
    // Zeroed so that the numbers a failed or partial read never set are null when ReleaseRsaKey
    // gets the key.
    memset(key, 0, sizeof *key);
    return key;
}

TEST(RsaSsh1, ReadsBothOrdersAndWritesThePublicForm) {
    const OsslRsa& ossl = CachedRsa(1025);
    for (bool exponentFirst : {true, false}) {
        // 1234 is deliberately not the modulus's 1025 bits. The reader keeps the declared count in
        // the key, while the writer below must count the bits again.
        Bytes form = Ssh1Form(ossl, exponentFirst, 1234);
        Bytes withTail = form;
        // One byte beyond the form: the return value is the number of bytes used, so it must equal
        // form.size() and not the length passed in.
        withTail.push_back(0x99);
        RsaKey* key = NewZeroKey();
        EXPECT_EQ(ReadSsh1PublicKey(withTail.data(), static_cast<int32_t>(withTail.size()), key,
                                    exponentFirst ? kRsaExponentFirst : kRsaModulusFirst),
                  static_cast<int32_t>(form.size()));
        EXPECT_EQ(key->bits, 1234);
        EXPECT_EQ(key->modulusBytes, BN_num_bytes(ossl.n.get()));
        EXPECT_EQ(BN_cmp(FromBignum(key->modulus).get(), ossl.n.get()), 0);
        EXPECT_EQ(BN_cmp(FromBignum(key->exponent).get(), ossl.e.get()), 0);

        int32_t length = -1;
        unsigned char* blob = Ssh1PublicBlob(key, &length);
        // The written form has the exponent first whichever order was read, so both passes of the
        // loop expect the same bytes.
        EXPECT_EQ(Bytes(blob, blob + length), Ssh1Form(ossl, true, 1025)) << "bit count from the modulus";
        EXPECT_EQ(Ssh1PublicBlobLength(blob, length), length);
        FreeMemory(blob);
        ReleaseRsaKey(key);

        // With a null key the form is only measured: the same length comes back and nothing is
        // stored.
        EXPECT_EQ(ReadSsh1PublicKey(form.data(), static_cast<int32_t>(form.size()), nullptr,
                                    exponentFirst ? kRsaExponentFirst : kRsaModulusFirst),
                  static_cast<int32_t>(form.size()));
        for (size_t cut = 0; cut < form.size(); cut++) {
            RsaKey* partial = NewZeroKey();
            EXPECT_EQ(ReadSsh1PublicKey(form.data(), static_cast<int32_t>(cut), partial,
                                        exponentFirst ? kRsaExponentFirst : kRsaModulusFirst),
                      -1)
                << cut;
            // A read cut off in the second number may already have stored the first, so the key is
            // released after a failure too.
            ReleaseRsaKey(partial);
            EXPECT_EQ(Ssh1PublicBlobLength(form.data(), static_cast<int32_t>(cut)), -1) << cut;
        }
    }
}

TEST(RsaSsh1, RefusesAZeroModulusAndOversizedNumbers) {
    // The form is complete: a count of 0, a modulus of 0 bits with no value bytes, then 6 bits
    // holding 0x25. It is refused for the value of the modulus, not for being short.
    Bytes zero = {0, 0, 0, 0, 0, 0, 0, 6, 0x25};  // bits, modulus 0, e = 37
    RsaKey* key = NewZeroKey();
    EXPECT_EQ(ReadSsh1PublicKey(zero.data(), static_cast<int32_t>(zero.size()), key, kRsaModulusFirst), -1);
    ReleaseRsaKey(key);

    // Declared 65535 bits, 8192 value bytes whose top bit is set: 65536
    // bits, more than the form can carry back out.
    Bytes huge = {0, 0, 0, 0, 0xff, 0xff};
    // The byte count is rounded up, (65535 + 7) / 8 = 8192, which leaves one spare bit. Filling it
    // with 1 makes the number longer than declared, so the declared length alone would not reveal
    // it.
    huge.insert(huge.end(), 8192, 0xff);
    // A valid exponent, 2 bits holding 3, completes the form so that truncation cannot be the
    // reason for the refusal.
    huge.insert(huge.end(), {0, 2, 3});
    key = NewZeroKey();
    EXPECT_EQ(ReadSsh1PublicKey(huge.data(), static_cast<int32_t>(huge.size()), key, kRsaModulusFirst), -1);
    ReleaseRsaKey(key);
}

TEST(RsaSsh1, FingerprintText) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = NewZeroKey();
    Bytes form = Ssh1Form(ossl, false, 1024);
    ASSERT_GT(ReadSsh1PublicKey(form.data(), static_cast<int32_t>(form.size()), key, kRsaModulusFirst), 0);
    // This digest covers the bare bytes of n followed by those of e, with no lengths or sign
    // bytes, unlike the "ssh-rsa" fingerprint, which hashes the whole blob.
    Bytes hashed = BnBytes(ossl.n.get());
    Bytes e = BnBytes(ossl.e.get());
    hashed.insert(hashed.end(), e.begin(), e.end());
    const std::string text = "1024 " + FingerprintHex(OracleMd5(hashed));

    char buffer[200];
    Ssh1Fingerprint(key, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), text);

    // The filler shows where writing stops: size 10 gives nine characters and the terminator at
    // index 9, and index 10 must keep its 'z'.
    memset(buffer, 'z', sizeof buffer);
    Ssh1Fingerprint(key, buffer, 10);
    EXPECT_EQ(std::string(buffer), text.substr(0, 9));
    EXPECT_EQ(buffer[10], 'z');

    key->comment = DuplicateString("my key");
    Ssh1Fingerprint(key, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), text + " my key");
    // Exactly the text and its terminator fit, so not even the space before the comment is
    // written.
    Ssh1Fingerprint(key, buffer, static_cast<int32_t>(text.size()) + 1);
    EXPECT_EQ(std::string(buffer), text) << "no room: no comment";
    // Three bytes more hold the space and "my": the comment is cut to the room left, and the
    // terminator still fits.
    Ssh1Fingerprint(key, buffer, static_cast<int32_t>(text.size()) + 4);
    EXPECT_EQ(std::string(buffer), text + " my");
    // With size 0 there is no room even for a terminator, so the first byte must stay untouched.
    buffer[0] = 'z';
    Ssh1Fingerprint(key, buffer, 0);
    EXPECT_EQ(buffer[0], 'z');
    ReleaseRsaKey(key);
}

}  // namespace
