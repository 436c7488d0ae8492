// "ssh-rsa" signatures and the private-key operation, against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <string>

#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "tests/support/rsa_test_support.h"
#include "tests/support/wire_bytes.h"
#include "pubkey/wire_cursor.h"

namespace {

// Lets a unique_ptr release a key through the algorithm table's own freeKey, so tests that hold a
// KeyHandle need no cleanup, even when an ASSERT returns early. Keys made by RsaKeyFromOssl are
// plain pointers instead and must be given to ReleaseRsaKey by hand.
struct KeyDataFree {
    void operator()(void* key) const { kSshRsaAlgorithm.freeKey(key); }
};
using KeyHandle = std::unique_ptr<void, KeyDataFree>;

// Serialises the OpenSSL key and parses it back through fromAgentFields, so the tests sign with a
// key that took the agent's input path. The field bytes are destroyed on return while the key
// lives on, so the key must not point into them. The checks are EXPECTs because gtest's ASSERT
// macros work only in void functions; callers therefore repeat the null check as an ASSERT.
KeyHandle KeyThroughAgentFields(const OsslRsa& key) {
    Bytes fields = RsaAgentFields(key);
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    KeyHandle handle(kSshRsaAlgorithm.fromAgentFields(&cursor));
    EXPECT_NE(handle, nullptr);
    // The parser has to consume exactly the key's fields, since bytes left over would be read as
    // the start of whatever follows.
    EXPECT_EQ(cursor.remaining, 0);
    return handle;
}

// Returns an empty vector when signing fails, so callers test blob.empty() rather than a pointer.
// The returned buffer belongs to the caller; it is copied and then given back with FreeMemory.
Bytes Sign(void* key, const Bytes& data) {
    int length = -1;
    unsigned char* blob = kSshRsaAlgorithm.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, &length);
    if (blob == nullptr) {
        return Bytes();
    }
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

// Big-endian read, as in SSH length fields: 00 00 00 07 gives 7. Each byte is widened to uint32_t
// before its shift, because a plain byte promotes to int and 0x80 << 24 would not fit there. The
// caller must make sure that at + 3 is inside the vector.
uint32_t ReadUint32(const Bytes& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// Checks the blob layout and returns s, which must be exactly as long as
// the modulus.
Bytes SignatureValue(const Bytes& blob, const BIGNUM* modulus) {
    // 15 is the fixed part of the blob: a 4-byte length, the 7 letters of "ssh-rsa" and the 4-byte
    // length of s. EXPECT does not stop the function, so the if below is what keeps the later
    // reads in bounds.
    EXPECT_GE(blob.size(), 15u);
    if (blob.size() < 15) {
        return Bytes();
    }
    EXPECT_EQ(ReadUint32(blob, 0), 7u);
    EXPECT_EQ(std::string(blob.begin() + 4, blob.begin() + 11), "ssh-rsa");
    uint32_t length = ReadUint32(blob, 11);
    EXPECT_EQ(blob.size(), 15u + length);
    // Takes everything after the header, whatever the length field said; the check above reports a
    // mismatch between the two.
    Bytes s(blob.begin() + 15, blob.end());
    EXPECT_EQ(static_cast<int>(s.size()), BN_num_bytes(modulus)) << "s is as long as the modulus";
    return s;
}

// One modulus size and the number of different cached keys to try at that size. The larger sizes
// use fewer keys.
struct SizeCase {
    int bits;
    int keys;
};

class RsaSignatureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RsaSignatureSizes, OpenSslVerifiesAndSigningIsRepeatable) {
    const SizeCase c = GetParam();
    // The empty message also covers a zero length passed with a data pointer that may be null,
    // which std::vector permits.
    const Bytes messages[] = {Bytes(), BytesOf("abc"), RandomBytes(1000)};
    for (int index = 0; index < c.keys; index++) {
        const OsslRsa& ossl = CachedRsa(c.bits, index);
        KeyHandle key = KeyThroughAgentFields(ossl);
        ASSERT_NE(key, nullptr);
        // Starts empty, so the "different data" check cannot fail for the first message; from the
        // second on it compares with the signature before.
        Bytes previous;
        for (const Bytes& data : messages) {
            Bytes blob = Sign(key.get(), data);
            ASSERT_FALSE(blob.empty());
            Bytes s = SignatureValue(blob, ossl.n.get());
            EXPECT_TRUE(OsslRsaVerify(ossl, data, s)) << c.bits << " bits, key " << index;
            // Signing must be deterministic from the outside: blinding inside the private
            // operation may change from call to call, but it has to cancel out of the result.
            EXPECT_EQ(Sign(key.get(), data), blob) << "same data, same signature";
            EXPECT_NE(blob, previous) << "different data, different signature";
            previous = blob;

            EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), blob.data(), static_cast<int>(blob.size()),
                                                       data.data(), static_cast<int>(data.size())),
                      1);
            // One extra zero byte is the smallest extension of the message. It must change the
            // outcome even for the empty message, where the verifier sees a single 00 instead of
            // nothing.
            Bytes other = data;
            other.push_back(0);
            EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), blob.data(), static_cast<int>(blob.size()),
                                                       other.data(), static_cast<int>(other.size())),
                      0);
            Bytes corrupt = blob;
            // Flips one bit well inside s and leaves the header intact, so the refusal comes from
            // the signature value and not from parsing. With a 1024-bit key the blob has 15 + 128
            // = 143 bytes and the index is 71 + 8 = 79, while s starts at 15.
            corrupt[corrupt.size() / 2 + 8] ^= 0x01;
            EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), corrupt.data(),
                                                       static_cast<int>(corrupt.size()), data.data(),
                                                       static_cast<int>(data.size())),
                      0);
        }
    }
}

// 1023 and 1025 lie on either side of a byte and word boundary: 1023 bits still take 128 bytes,
// 1025 bits take 129 with a single bit in the top byte. The lambda names each case from bits
// alone, and gtest needs unique names, so no size may appear twice in this list.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaSignatureSizes,
                         ::testing::Values(SizeCase{1023, 3}, SizeCase{1024, 3}, SizeCase{1025, 3},
                                           SizeCase{2048, 2}, SizeCase{4096, 1}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "Bits" + std::to_string(info.param.bits);
                         });

// Fixed keys (tests/fixtures/keys) and, for each, a message whose signature
// s starts with a zero byte (found once, by make_key_vectors.py, which also
// put OpenSSL's signature into key_vectors.inc). s keeps that byte for every
// flags word: the blob carries the modulus length and OpenSSL, which refuses
// a shorter s, verifies it.
TEST(RsaSignature, LeadingZeroByteIsKeptForEveryFlagsWord) {
    const struct {
        const char* pem;
        const char* message;
    } cases[] = {
        {"rsa1024.pem", "leading zero 340"},
        {"rsa1023.pem", "leading zero 67"},
        {"rsa2048.pem", "leading zero 84"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pem);
        OsslRsa ossl = LoadRsaPem(std::string(KEYFERRY_KEY_FIXTURES) + "/" + c.pem);
        KeyHandle key = KeyThroughAgentFields(ossl);
        ASSERT_NE(key, nullptr);
        const Bytes data = BytesOf(c.message);
        const int modulusBytes = BN_num_bytes(ossl.n.get());
        Bytes blob = Sign(key.get(), data);
        // An ASSERT, because s[0] is read below and needs a signature value of at least one byte.
        ASSERT_EQ(static_cast<int>(blob.size()), 15 + modulusBytes);
        Bytes s = SignatureValue(blob, ossl.n.get());
        EXPECT_EQ(s[0], 0) << "the message was chosen for a leading zero byte";
        EXPECT_TRUE(OsslRsaVerify(ossl, data, s));
        // Removes only the zero byte. The number is unchanged, so this shows that OpenSSL judges
        // the length of s as well as its value.
        EXPECT_FALSE(OsslRsaVerify(ossl, data, Bytes(s.begin() + 1, s.end())))
            << "OpenSSL refuses the one byte shorter form";
        EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), blob.data(), static_cast<int>(blob.size()),
                                                   data.data(), static_cast<int>(data.size())),
                  1);
    }
}

TEST(RsaSignature, OurVerifierAcceptsOpenSslSignatures) {
    const OsslRsa& ossl = CachedRsa(2048);
    KeyHandle key = KeyThroughAgentFields(ossl);
    ASSERT_NE(key, nullptr);
    Bytes data = RandomBytes(77);
    Bytes digest = OracleSha1(data);
    // OpenSSL's own PKCS #1 signature: the raw private operation over the
    // padded DigestInfo.
    static const unsigned char prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                           0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    // Builds the encoded message by hand, from the right end: 20 digest bytes, the prefix before
    // them, one 00 separator, and 0xff filling what lies between that and the leading 00 01. For
    // 256 bytes, at is 256 - 20 - 15 - 1 = 220, so the 0xff run covers 2 to 219, the prefix 221 to
    // 235 and the digest 236 to 255.
    int size = BN_num_bytes(ossl.n.get());
    Bytes em(static_cast<size_t>(size), 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    size_t at = em.size() - 20 - sizeof prefix - 1;
    em[at++] = 0x00;
    memcpy(&em[at], prefix, sizeof prefix);
    memcpy(&em[at + sizeof prefix], digest.data(), 20);
    BnPtr m = BnFromBytes(em);
    BnPtr s = OsslRsaRawPrivate(ossl, m.get());
    // Confirms the hand-made signature with OpenSSL first, so that a refusal below can only be
    // blamed on our verifier. The padded form is needed because OpenSSL wants s at the full
    // modulus length.
    ASSERT_TRUE(OsslRsaVerify(ossl, data, BnBytesPadded(s.get(), size)));
    Bytes blob;
    AppendString(&blob, "ssh-rsa");
    Bytes sBytes = BnBytes(s.get());
    AppendString(&blob, sBytes.data(), sBytes.size());
    EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), blob.data(), static_cast<int>(blob.size()), data.data(),
                                               static_cast<int>(data.size())),
              1);
    // s + n is the same residue but not a signature.
    BnPtr sPlusN(BN_new());
    // Raising s + n to e modulo n gives the same encoded message as s does. Only a range check, s
    // < n, can tell the two apart.
    BN_add(sPlusN.get(), s.get(), ossl.n.get());
    Bytes big;
    AppendString(&big, "ssh-rsa");
    Bytes bigBytes = BnBytes(sPlusN.get());
    AppendString(&big, bigBytes.data(), bigBytes.size());
    EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), big.data(), static_cast<int>(big.size()), data.data(),
                                               static_cast<int>(data.size())),
              0);
}

TEST(RsaSignature, VerifierRefusesMalformedBlobs) {
    const OsslRsa& ossl = CachedRsa(1024);
    KeyHandle key = KeyThroughAgentFields(ossl);
    ASSERT_NE(key, nullptr);
    Bytes data = BytesOf("data");
    Bytes blob = Sign(key.get(), data);
    ASSERT_FALSE(blob.empty());
    // Tries each proper prefix of a valid blob, from no bytes up to one byte short. The cut falls
    // inside a length field, the name or s, and the verifier must refuse rather than work with
    // what is there.
    for (size_t cut = 0; cut < blob.size(); cut++) {
        EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), blob.data(), static_cast<int>(cut), data.data(),
                                                   static_cast<int>(data.size())),
                  0)
            << "cut at " << cut;
    }
    Bytes renamed = blob;
    // Index 10 is the last letter of the name (4 length bytes, then 7 letters), which turns it
    // into "ssh-rsb" while all lengths stay valid.
    renamed[10] = 'b';
    EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key.get(), renamed.data(), static_cast<int>(renamed.size()),
                                               data.data(), static_cast<int>(data.size())),
              0);
}

// A modulus of exactly the given size, assembled from OpenSSL primes.
TEST(RsaSignature, ModulusUnder297BitsCannotSign) {
    // 296 bits are 37 bytes, but the smallest encoding needs 38: the bytes 00 01 00, the 15-byte
    // prefix and the 20-byte digest.
    OsslRsa small = AssembleSmallRsa(296);
    RsaKey* key = RsaKeyFromOssl(small);
    int length = -1;
    Bytes data = BytesOf("short");
    EXPECT_EQ(kSshRsaAlgorithm.sign(key, data.data(), static_cast<int>(data.size()), kDefaultHash, &length), nullptr);
    // On failure the output length is left as the caller set it.
    EXPECT_EQ(length, -1);
    // Nor does any signature verify with it: there is no encoded message to
    // compare with, whatever s is.
    for (unsigned char fill : {0x00, 0x01, 0x5a, 0xff}) {
        // 37 bytes is the right length for s with this modulus, so the blob is well formed and the
        // refusal cannot come from its layout.
        Bytes blob = Cat({Str("ssh-rsa"), Str(Bytes(37, fill))});
        EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key, blob.data(), static_cast<int>(blob.size()), data.data(),
                                                   static_cast<int>(data.size())),
                  0)
            << int(fill);
    }
    ReleaseRsaKey(key);
}

TEST(RsaSignature, ModulusOf297BitsTakesTheShortestPadding) {
    // One bit more than the refused size makes the modulus 38 bytes long, exactly the 3 + 15 + 20
    // bytes the encoding needs.
    OsslRsa small = AssembleSmallRsa(297);
    RsaKey* key = RsaKeyFromOssl(small);
    Bytes data = BytesOf("shortest");
    Bytes blob = Sign(key, data);
    ASSERT_FALSE(blob.empty());
    Bytes s = SignatureValue(blob, small.n.get());
    // k = 37 bytes leave no room for 0xff padding: s^e mod n must be
    // 01 00 <DigestInfo prefix> <SHA-1>.
    BN_CTX* ctx = BN_CTX_new();
    BnPtr m(BN_new());
    BnPtr sBn = BnFromBytes(s);
    BN_mod_exp(m.get(), sBn.get(), small.e.get(), small.n.get(), ctx);
    BN_CTX_free(ctx);
    Bytes expected = {0x01, 0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b,
                      0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    Bytes digest = OracleSha1(data);
    expected.insert(expected.end(), digest.begin(), digest.end());
    // The recovered number has no leading zero byte, so expected starts at 01 and has 37 bytes
    // rather than 38.
    EXPECT_EQ(BnBytes(m.get()), expected);
    EXPECT_EQ(kSshRsaAlgorithm.verifySignature(key, blob.data(), static_cast<int>(blob.size()), data.data(),
                                               static_cast<int>(data.size())),
              1);
    ReleaseRsaKey(key);
}

TEST(RsaPrivateOperation, MatchesOpenSslRawDecryption) {
    for (int bits : {1023, 1024, 2048}) {
        const OsslRsa& ossl = CachedRsa(bits);
        RsaKey* key = RsaKeyFromOssl(ossl);
        for (int i = 0; i < 4; i++) {
            BnPtr input(BN_new());
            // Draws from 0 to n - 1, so the inputs here are already reduced; larger ones have
            // their own test below.
            BN_rand_range(input.get(), ossl.n.get());
            Bignum in = ToBignum(input.get());
            Bignum out = RsaPrivateOperation(in, key);
            ASSERT_NE(out, nullptr);
            BnPtr expected = OsslRsaRawPrivate(ossl, input.get());
            EXPECT_EQ(BN_cmp(FromBignum(out).get(), expected.get()), 0) << bits << " bits";
            // Repeats the operation on the same key record, since the record keeps private state
            // between calls and a later call must not be affected by an earlier one.
            Bignum again = RsaPrivateOperation(in, key);
            EXPECT_EQ(BN_cmp(FromBignum(again).get(), expected.get()), 0);
            BignumRelease(again);
            BignumRelease(out);
            BignumRelease(in);
        }
        ReleaseRsaKey(key);
    }
}

TEST(RsaPrivateOperation, InputsAtOrAboveTheModulusAreReduced) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = RsaKeyFromOssl(ossl);
    BN_CTX* ctx = BN_CTX_new();
    // The last entry is only a placeholder until the next two lines turn it into n * 2^37 + 12345.
    // Modulo n the four inputs are 0, 0, 1 and 12345, so the expected results are 0, 0, 1 and
    // 12345^d mod n.
    BnPtr inputs[] = {Bn(ossl.n.get()), BnFromWord(0), BnFromWord(1), BnPtr(BN_new())};
    BN_lshift(inputs[3].get(), ossl.n.get(), 37);
    BN_add_word(inputs[3].get(), 12345);
    for (const BnPtr& input : inputs) {
        Bignum in = ToBignum(input.get());
        Bignum out = RsaPrivateOperation(in, key);
        ASSERT_NE(out, nullptr);
        BnPtr expected(BN_new());
        // Computes the reference straight from d and n, without the primes, so it does not share
        // the route through p and q.
        BN_mod_exp(expected.get(), input.get(), ossl.d.get(), ossl.n.get(), ctx);
        EXPECT_EQ(BN_cmp(FromBignum(out).get(), expected.get()), 0);
        BignumRelease(out);
        BignumRelease(in);
    }
    BN_CTX_free(ctx);
    ReleaseRsaKey(key);
}

// A key that has not been through RsaCheckKey may hold the smaller prime
// as p; the result must still be exact.
TEST(RsaPrivateOperation, UncheckedKeyWithTheSmallerPrimeFirst) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = RsaKeyFromOssl(ossl);
    // Only the key's fields are swapped; ossl keeps the old order, which is why the inverse below
    // is that of ossl.p modulo ossl.q. The old iqmp no longer fits: for p = 11 and q = 5 it is
    // 5^-1 mod 11 = 9, but after the swap it must be 11^-1 mod 5 = 1. With p the smaller prime, a
    // residue modulo q can exceed p, and recombining the halves has to cope with that.
    std::swap(key->p, key->q);
    BignumRelease(key->iqmp);
    BN_CTX* ctx = BN_CTX_new();
    BnPtr iqmp(BN_mod_inverse(nullptr, ossl.p.get(), ossl.q.get(), ctx));  // new q^-1 mod new p
    BN_CTX_free(ctx);
    key->iqmp = ToBignum(iqmp.get());
    for (int i = 0; i < 8; i++) {
        BnPtr input(BN_new());
        BN_rand_range(input.get(), ossl.n.get());
        Bignum in = ToBignum(input.get());
        Bignum out = RsaPrivateOperation(in, key);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(BN_cmp(FromBignum(out).get(), OsslRsaRawPrivate(ossl, input.get()).get()), 0);
        BignumRelease(out);
        BignumRelease(in);
    }
    ReleaseRsaKey(key);
}

// Keys that cannot be used are refused at once; inconsistent ones give some
// number without leaving the arithmetic's preconditions (sanitizer build).
TEST(RsaPrivateOperation, IncompleteOrDegenerateKeys) {
    const OsslRsa& ossl = CachedRsa(1024);
    // A named change to an otherwise good key. When refused is true, both the raw operation and
    // signing must return null; when it is false, any result is accepted, null included, and the
    // case only has to run cleanly.
    struct Case {
        const char* name;
        void (*change)(RsaKey* key);
        bool refused;
    };
    // Each change releases the number it replaces and puts in one the key can own, because
    // ReleaseRsaKey later frees the fields; hence clones of BignumOne and BignumZero, never the
    // shared constants. The zeros differ in form on purpose of coverage: q = 0 is allocated with
    // one value word, d = 0 with none.
    const Case cases[] = {
        {"no d", [](RsaKey* k) { BignumRelease(k->privateExponent); k->privateExponent = nullptr; }, true},
        {"no iqmp", [](RsaKey* k) { BignumRelease(k->iqmp); k->iqmp = nullptr; }, true},
        {"no p", [](RsaKey* k) { BignumRelease(k->p); k->p = nullptr; }, true},
        {"no e", [](RsaKey* k) { BignumRelease(k->exponent); k->exponent = nullptr; }, true},
        {"n = 1", [](RsaKey* k) { BignumRelease(k->modulus); k->modulus = BignumClone(BignumOne); }, true},
        {"n = 0", [](RsaKey* k) { BignumRelease(k->modulus); k->modulus = BignumClone(BignumZero); }, true},
        {"p = 1", [](RsaKey* k) { BignumRelease(k->p); k->p = BignumClone(BignumOne); }, true},
        {"q = 0", [](RsaKey* k) { BignumRelease(k->q); k->q = BignumAlloc(1); }, true},
        {"n = 1, p = q = 1",
         [](RsaKey* k) {
             // Here p * q = n holds, so a consistency check on the product alone would let this
             // key through; it must be refused because the values are too small.
             BignumRelease(k->modulus);
             BignumRelease(k->p);
             BignumRelease(k->q);
             k->modulus = BignumClone(BignumOne);
             k->p = BignumClone(BignumOne);
             k->q = BignumClone(BignumOne);
         },
         true},
        {"wrong iqmp", [](RsaKey* k) { BignumRelease(k->iqmp); k->iqmp = BignumClone(BignumOne); }, false},
        {"p = 2", [](RsaKey* k) { BignumRelease(k->p); unsigned char two = 2; k->p = BignumFromBigEndian(&two, 1); },
         false},
        {"d = 0", [](RsaKey* k) { BignumRelease(k->privateExponent); k->privateExponent = BignumAlloc(0); },
         false},
        {"n even, p and q tiny",
         [](RsaKey* k) {
             // 0x1000 is 4096, an even modulus, which Montgomery arithmetic cannot handle, and it
             // is far from 3 * 5 = 15, so the primes do not match it either.
             unsigned char bytes[] = {0x10, 0x00};
             unsigned char three = 3, five = 5;
             BignumRelease(k->modulus);
             BignumRelease(k->p);
             BignumRelease(k->q);
             k->modulus = BignumFromBigEndian(bytes, 2);
             k->p = BignumFromBigEndian(&three, 1);
             k->q = BignumFromBigEndian(&five, 1);
         },
         false},
    };
    // One input serves all cases. It is below the original n but can be far above a replaced
    // modulus or prime, so the reduction step is exercised too.
    BnPtr input(BN_new());
    BN_rand_range(input.get(), ossl.n.get());
    for (const Case& c : cases) {
        // A new key for each case, so that changes do not add up and no state kept in the record
        // carries over.
        RsaKey* key = RsaKeyFromOssl(ossl);
        c.change(key);
        Bignum in = ToBignum(input.get());
        Bignum out = RsaPrivateOperation(in, key);
        if (c.refused) {
            EXPECT_EQ(out, nullptr) << c.name;
        }
        if (out != nullptr) {
            BignumRelease(out);
        }
        BignumRelease(in);
        Bytes data = BytesOf("x");
        int length = 0;
        unsigned char* signature = kSshRsaAlgorithm.sign(key, data.data(), 1, kDefaultHash, &length);
        if (c.refused) {
            EXPECT_EQ(signature, nullptr) << c.name;
        }
        // Reached with a null signature in the refused cases, so this relies on FreeMemory
        // accepting null.
        FreeMemory(signature);
        ReleaseRsaKey(key);
    }
}

}  // namespace
