// ECDSA over P-256, P-384 and P-521 on every platform (also the 32-bit
// Windows build, with its 32-bit limbs): RFC 6979's published keys, nonces
// and signatures, and a table of hostile public blobs, private blobs and
// agent fields that every reader refuses without moving the cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pubkey/ec_curve.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ecdsa_nonce.h"
#include "tests/support/hex.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "tests/support/wire_bytes.h"
#include "pubkey/wire_cursor.h"

namespace {

// Checks ECDSA from scalar arithmetic up to the readers of keys and signatures, with the published
// RFC 6979 keys as its starting point. CurveOf maps an SSH key name to curve parameters, and the
// small helpers convert between hex, fixed-width bytes and limb arrays so that results can be
// compared as hex. The earlier tests call the nonce, signing and multiplication functions
// directly. The later ones take a good key as KeyParts, change one part, encode the result and
// hand it to the readers through the KeyAlgorithm table. A control case shows that the unchanged
// input is accepted, which gives the refusals their meaning.
const EcCurve* CurveOf(const std::string& keyName) {
    return EcCurveByKeyName(reinterpret_cast<const unsigned char*>(keyName.data()),
                            static_cast<int32_t>(keyName.size()));
}

// Pads on the left with zeros: a 65-byte number at length 66 gains one zero byte. A magnitude
// longer than length comes back whole, never cut, so an oversized constant shows up as a mismatch
// instead of being shortened unnoticed.
Bytes Padded(const Bytes& magnitude, size_t length) {
    Bytes out(length - std::min(length, magnitude.size()), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

Bytes FieldBytes(const EcCurve* curve, const std::string& hex) {
    return Padded(NumberFromHex(hex), static_cast<size_t>(curve->fieldBytes));
}

// The width is always fieldBytes, so leading zeros survive and the hex of two equal scalars is
// equal. The value is passed with the modulus n, also when it is n itself, as OrderPlus and the
// signature test need.
Bytes ScalarBytes(const EcCurve* curve, const EcLimb* value) {
    Bytes out(static_cast<size_t>(curve->fieldBytes));
    EcToBytes(&curve->n, out.data(), curve->fieldBytes, value);
    return out;
}

// out must have room for a whole EcResidue. The hex is widened to fieldBytes first because
// EcFromBytes is told to read exactly that many bytes.
void ScalarFromHex(const EcCurve* curve, const std::string& hex, EcLimb* out) {
    Bytes bytes = FieldBytes(curve, hex);
    EcFromBytes(&curve->n, out, bytes.data(), curve->fieldBytes);
}


// ---- RFC 6979 appendix A.2.5 - A.2.7, each curve with its own hash

struct Rfc6979Key {
    // The x field is the private scalar, read with ScalarFromHex; the public point's coordinates
    // are ux and uy.
    const char* keyName;
    const char* x;
    const char* ux;
    const char* uy;
};

// The order matters: Rfc6979Case::key, Unreduced::key and RfcParts index this table, and the later
// tests loop over index 0 to 2. A new curve goes at the end, and those loop bounds and the "% 3"
// steps to the next curve must grow with it.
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

// k is the nonce expected from the first draw, and r and s are the signature made with it. The
// hash is not named here: it follows from the curve, through EcdsaHash and digestBytes.
struct Rfc6979Case {
    int key;  // index into kRfcKeys
    const char* message;
    const char* k;
    const char* r;
    const char* s;
};

// Each key signs the same two messages. SignatureBlobsOutOfRangeDoNotVerify picks its entries by
// the text "sample", so each curve needs one such entry to be covered there.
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


// Multiplies G by each private scalar and compares the whole encoded point, so a wrong prefix, a
// swapped coordinate or a lost leading zero fails as surely as a wrong product.
TEST(Ecdsa, Rfc6979PublicKeys) {
    for (const Rfc6979Key& key : kRfcKeys) {
        const EcCurve* curve = CurveOf(key.keyName);
        ASSERT_NE(curve, nullptr);
        EcResidue d, x, y;
        ScalarFromHex(curve, key.x, d);
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        // The return value is nonzero for the identity, which has no affine coordinates. A private
        // scalar between 1 and n - 1 can't give it.
        EXPECT_EQ(EcPointAffine(curve, &q, x, y), 0u);
        // One prefix byte and two coordinates: 65 bytes for P-256, 97 for P-384 and 133 for P-521,
        // where a coordinate takes 66.
        Bytes point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        const Bytes expected = Padded(NumberFromHex(key.ux), static_cast<size_t>(curve->fieldBytes));
        const Bytes expectedY = Padded(NumberFromHex(key.uy), static_cast<size_t>(curve->fieldBytes));
        Bytes want = {0x04};
        want.insert(want.end(), expected.begin(), expected.end());
        want.insert(want.end(), expectedY.begin(), expectedY.end());
        EXPECT_EQ(ToHex(point), ToHex(want)) << key.keyName;
    }
}

// Checks the nonce on its own before the signature, so a failure tells whether the generator or
// the signing arithmetic is at fault. EcdsaSignDigest is given no nonce; it can match the
// published r and s only by arriving at the same k itself.
TEST(Ecdsa, Rfc6979NoncesAndSignatures) {
    for (const Rfc6979Case& c : kRfcCases) {
        const Rfc6979Key& key = kRfcKeys[c.key];
        const EcCurve* curve = CurveOf(key.keyName);
        ASSERT_NE(curve, nullptr);
        EcResidue d, k, r, s;
        ScalarFromHex(curve, key.x, d);
        const Bytes message = BytesOf(c.message);
        // 64 bytes hold the longest digest used, SHA-512 with P-521. For the shorter hashes only
        // the first digestBytes are meaningful, which is why that length goes along with every
        // later call.
        unsigned char digest[64];
        EcdsaHash(curve, message.data(), static_cast<int32_t>(message.size()), digest);

        EcdsaNonceGenerator generator;
        EcdsaNonceBegin(&generator, curve, d, digest, curve->digestBytes);
        EcdsaNonceNext(&generator, k);
        EXPECT_EQ(ToHex(ScalarBytes(curve, k)), ToHex(FieldBytes(curve, c.k)))
            << key.keyName << " " << c.message;

        ASSERT_TRUE(EcdsaSignDigest(curve, d, digest, curve->digestBytes, r, s));
        EXPECT_EQ(ToHex(ScalarBytes(curve, r)), ToHex(FieldBytes(curve, c.r)));
        EXPECT_EQ(ToHex(ScalarBytes(curve, s)), ToHex(FieldBytes(curve, c.s)));

        EcdsaKey* publicKey = nullptr;
        EcResidue x, y;
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EcPointAffine(curve, &q, x, y);
        Bytes point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        // The key is built from the encoded bytes and not from q directly, so the point decoder
        // also takes part in the verification below.
        publicKey = NewEcdsaPublicKey(curve, point.data(), static_cast<int32_t>(point.size()));
        ASSERT_NE(publicKey, nullptr);
        EXPECT_TRUE(EcdsaVerifyDigest(curve, &publicKey->q, digest, curve->digestBytes, r, s));
        // Flips the lowest bit, which moves s by one: the P-256 "sample" value ends in A8 and
        // becomes A9. Such an s is still in range, so it is the signature equation that has to
        // refuse it, not a bounds check.
        s[0] ^= 1;
        EXPECT_FALSE(EcdsaVerifyDigest(curve, &publicKey->q, digest, curve->digestBytes, r, s));
        ReleaseEcdsaKey(publicKey);
    }
}

// ---- RFC 6979's retry: the candidates after the first

struct Rfc6979Candidates {
    const char* keyName;
    const char* message;
    // In drawing order: k[0] is the candidate that signs in practice, k[1] and k[2] are those a
    // retry would reach.
    const char* k[3];
};

const Rfc6979Candidates kRfcCandidates[] = {
#include "tests/pubkey/rfc6979_candidates.inc"
};

// No published vector draws a second candidate (each first one signs), so
// the retry's step is driven here directly: candidates 2 and 3 against
// tests/pubkey/rfc6979_candidates.py (Python's hmac, its candidate 1
// checked against the RFC's k), and a signature made with candidate 2
// verifies.
TEST(Ecdsa, Rfc6979CandidatesAfterTheFirst) {
    // As many entries as kRfcCases has. The loop below would pass on a shortened include by simply
    // testing less, so the count is pinned.
    ASSERT_EQ(sizeof kRfcCandidates / sizeof kRfcCandidates[0], 6u);
    for (const Rfc6979Candidates& c : kRfcCandidates) {
        SCOPED_TRACE(std::string(c.keyName) + " " + c.message);
        const EcCurve* curve = CurveOf(c.keyName);
        ASSERT_NE(curve, nullptr);
        const Rfc6979Key* key = nullptr;
        for (const Rfc6979Key& k : kRfcKeys) {
            // Compares the text through std::string; two const char pointers to equal names need
            // not be the same address.
            if (std::string(k.keyName) == c.keyName) key = &k;
        }
        ASSERT_NE(key, nullptr);
        EcResidue d, k, second, r, s;
        ScalarFromHex(curve, key->x, d);
        const Bytes message = BytesOf(c.message);
        unsigned char digest[64];
        EcdsaHash(curve, message.data(), static_cast<int32_t>(message.size()), digest);
        EcdsaNonceGenerator generator;
        EcdsaNonceBegin(&generator, curve, d, digest, curve->digestBytes);
        // One generator is stepped three times because each candidate depends on the state left by
        // the one before; beginning again for each would give candidate 1 every time. k is
        // overwritten at each step, so the second candidate is copied out at i == 1 for the
        // signature below.
        for (int i = 0; i < 3; ++i) {
            EcdsaNonceNext(&generator, k);
            EXPECT_EQ(ToHex(ScalarBytes(curve, k)), ToHex(FieldBytes(curve, c.k[i]))) << "candidate " << i + 1;
            if (i == 1) std::memcpy(second, k, sizeof second);
        }
        EXPECT_EQ(generator.candidates, 3);
        // Signs with the given nonce instead of drawing one. No published r and s belong to
        // candidate 2, so the check is that the result verifies under the public key derived from
        // d.
        ASSERT_TRUE(EcdsaSignWithNonce(curve, d, digest, curve->digestBytes, second, r, s));
        EcResidue x, y;
        EcPoint q;
        EcScalarMultiply(curve, &q, &curve->g, d);
        EcPointAffine(curve, &q, x, y);
        Bytes point(1 + 2 * static_cast<size_t>(curve->fieldBytes));
        EcEncodePoint(curve, x, y, point.data());
        EcdsaKey* publicKey = NewEcdsaPublicKey(curve, point.data(), static_cast<int32_t>(point.size()));
        ASSERT_NE(publicKey, nullptr);
        EXPECT_TRUE(EcdsaVerifyDigest(curve, &publicKey->q, digest, curve->digestBytes, r, s));
        ReleaseEcdsaKey(publicKey);
    }
}

// ---- The two scalar multiplications agree

Bytes AffineBytes(const EcCurve* curve, const EcPoint* point) {
    EcResidue x, y;
    const EcLimb identity = EcPointAffine(curve, point, x, y);
    Bytes out(1 + 2 * static_cast<size_t>(curve->fieldBytes));
    EcEncodePoint(curve, x, y, out.data());
    if (identity) out[0] = 0;
    return out;
}

TEST(EcdsaScalars, CombOverGEqualsTheWindowedMultiplication) {
    // A fixed seed makes each run draw the same scalars, so a failure can be repeated. It must not
    // be 0, because the shifts and xors below would then yield 0 for ever. The state runs on from
    // one curve to the next and so gives each its own scalars.
    uint32_t state = 0x2545f491u;
    for (const Rfc6979Key& key : kRfcKeys) {
        const EcCurve* curve = CurveOf(key.keyName);
        SCOPED_TRACE(key.keyName);
        std::vector<std::vector<EcLimb>> scalars;
        // Takes its argument by value and widens it to kEcMaxLimbs with zeros, since the
        // multiplications get a bare pointer and no length. A call such as add({15}) makes one
        // limb of value 15, not fifteen limbs.
        auto add = [&](std::vector<EcLimb> limbs) {
            limbs.resize(kEcMaxLimbs);
            scalars.push_back(limbs);
        };
        // The edges: 0 must give the identity, 1 and 2 are the smallest real multiples, 15 fills
        // the lowest hex digit and 16 is the first value to leave it empty and carry into the
        // next.
        add({0});
        add({1});
        add({2});
        add({15});
        add({16});
        std::vector<EcLimb> nMinus1(curve->n.m, curve->n.m + kEcMaxLimbs);
        // No borrow can arise: n is an odd prime, so its low limb is at least 1.
        nMinus1[0] -= 1;
        add(nMinus1);
        std::vector<EcLimb> n(curve->n.m, curve->n.m + kEcMaxLimbs);
        add(n);  // n G is the identity
        for (int i = 0; i < 12; i++) {
            std::vector<EcLimb> random(kEcMaxLimbs, 0);
            for (int j = 0; j < curve->n.limbs; j++) {
                // Fills a limb byte by byte, so the same loop serves 4-byte and 8-byte limbs. The
                // scalars repeat from run to run on one platform but differ between limb sizes,
                // because the bytes are grouped differently.
                for (int b = 0; b < static_cast<int>(sizeof(EcLimb)); b++) {
                    state ^= state << 13;
                    state ^= state >> 17;
                    state ^= state << 5;
                    random[j] = (random[j] << 8) | (state & 0xff);
                }
            }
            // For P-256 and P-384 the limbs hold exactly the bits of n, and n is more than half of
            // that range, so one subtraction is enough to bring the value below n.
            EcReduceOnce(&curve->n, random.data(), random.data());
            if (curve->n.bits % kEcLimbBits != 0) {  // P-521: keep below 2^521
                // 521 % 64 and 521 % 32 are both 9, so the top limb keeps its low nine bits, mask
                // 0x1ff, with either limb size. P-256 and P-384 fill their top limb; the condition
                // skips them because a remainder of 0 would make the mask 0 and wipe that limb.
                random[curve->n.limbs - 1] &= (EcLimb(1) << (curve->n.bits % kEcLimbBits)) - 1;
            }
            add(random);
        }
        for (const std::vector<EcLimb>& scalar : scalars) {
            EcPoint windowed, comb;
            EcScalarMultiply(curve, &windowed, &curve->g, scalar.data());
            // Takes no point argument, as its base is always G; the general multiplication must
            // therefore be given curve->g to be comparable.
            EcBaseMultiply(curve, &comb, scalar.data());
            EXPECT_EQ(ToHex(AffineBytes(curve, &comb)), ToHex(AffineBytes(curve, &windowed)));
        }
        // n - 1 gives -G: G's x and p - y.
        EcPoint minusG;
        EcBaseMultiply(curve, &minusG, nMinus1.data());
        const Bytes negated = AffineBytes(curve, &minusG);
        const Bytes g = AffineBytes(curve, &curve->g);
        // Covers the prefix and x only. The equal 0x04 prefix also shows that the result is not
        // the identity. Its y was already compared with the windowed result in the loop above, as
        // nMinus1 is among the scalars.
        EXPECT_EQ(Bytes(negated.begin(), negated.begin() + 1 + curve->fieldBytes),
                  Bytes(g.begin(), g.begin() + 1 + curve->fieldBytes));
        EcPoint identity;
        EcBaseMultiply(curve, &identity, n.data());
        EXPECT_EQ(AffineBytes(curve, &identity)[0], 0);
    }
}

// Multiplies each value by its inverse and expects one, for both moduli of a curve. All of it
// happens in Montgomery form, where a random residue stands for some number just as well as a
// converted one, so only m - 1 needs EcToMont.
TEST(EcdsaScalars, InversesModPAndModN) {
    uint32_t state = 0x9e3779b9u;
    for (const Rfc6979Key& key : kRfcKeys) {
        const EcCurve* curve = CurveOf(key.keyName);
        SCOPED_TRACE(key.keyName);
        for (const EcModulus* mod : {&curve->p, &curve->n}) {
            for (int trial = 0; trial < 20; trial++) {
                // Cleared in full, so the limbs above mod->limbs are zero when a is handed on.
                EcResidue a = {}, inverse, product;
                for (int j = 0; j < mod->limbs; j++) {
                    for (int b = 0; b < static_cast<int>(sizeof(EcLimb)); b++) {
                        state ^= state << 13;
                        state ^= state >> 17;
                        state ^= state << 5;
                        a[j] = (a[j] << 8) | (state & 0xff);
                    }
                }
                // The first two trials replace the random value with one that is its own inverse:
                // 1 at trial 0, m - 1 at trial 1. The random bytes are still drawn, which keeps
                // the sequence the same for the later trials.
                if (trial == 0) std::memcpy(a, mod->one, sizeof a);  // 1
                if (trial == 1) {                                    // m - 1
                    std::memcpy(a, mod->m, sizeof a);
                    a[0] -= 1;
                    EcToMont(mod, a, a);
                }
                // Has to come before the single subtraction. P-521 uses nine bits of its top limb,
                // so without the mask a 64-bit limb would leave 55 extra bits and the value could
                // be many times the modulus.
                if (mod->bits % kEcLimbBits != 0) a[mod->limbs - 1] &= (EcLimb(1) << (mod->bits % kEcLimbBits)) - 1;
                EcReduceOnce(mod, a, a);
                EcInvert(mod, inverse, a);
                EcMontMultiply(mod, product, a, inverse);
                // mod->one is 1 in Montgomery form, which is what the Montgomery product of a
                // value and its inverse must equal. Only the limbs in use are compared.
                EXPECT_EQ(std::vector<EcLimb>(product, product + mod->limbs),
                          std::vector<EcLimb>(mod->one, mod->one + mod->limbs))
                    << trial;
            }
            // Zero has no inverse. EcInvert is expected to return zero for it, which callers can
            // test for, and EcIsZeroMask is nonzero when the value is zero.
            EcResidue zero = {}, inverse;
            EcInvert(mod, inverse, zero);
            EXPECT_NE(EcIsZeroMask(mod, inverse), 0u);
        }
    }
}

// ---- Hostile inputs

// The parts of a key as the readers see them.
struct KeyParts {
    std::string keyName;
    std::string curveName;
    // The encoded point with its prefix byte, not bare coordinates, so a case can change the
    // prefix or the length directly.
    Bytes point;
    Bytes d;  // magnitude
};

// Returns a fresh, valid key by value, so a case that alters its copy can't affect the next one.
KeyParts RfcParts(int index) {
    const Rfc6979Key& key = kRfcKeys[index];
    const EcCurve* curve = CurveOf(key.keyName);
    KeyParts parts;
    parts.keyName = key.keyName;
    parts.curveName = curve->curveName;
    parts.point = Cat({{0x04}, FieldBytes(curve, key.ux), FieldBytes(curve, key.uy)});
    parts.d = FieldBytes(curve, key.x);
    return parts;
}

// The order of the fields is that of an SSH ECDSA public key: key name, curve name, point. The
// curve is thus named twice, and the two names can be made to disagree.
Bytes PublicBlobOf(const KeyParts& parts) { return Cat({Str(parts.keyName), Str(parts.curveName), Str(parts.point)}); }
// Holds d alone, because createKey gets the public half as a separate blob.
Bytes PrivateBlobOf(const KeyParts& parts) { return Mpint(parts.d); }
// Carries no key name: by the time these fields are read, the name has already selected the
// KeyAlgorithm entry.
Bytes AgentFieldsOf(const KeyParts& parts) { return Cat({Str(parts.curveName), Str(parts.point), Mpint(parts.d)}); }

// Points whose coordinates are at least p yet congruent to a point on the
// curve: refused as they stand, never reduced.
struct Unreduced {
    // Index into kRfcKeys, whose key lends its names and d to the case.
    int key;
    const char* x;
    const char* y;
};
// Adding p must still fit the coordinate's bytes. For P-256 and P-384 that leaves only very small
// coordinates: 2^256 - p is below 2^224, so x = 0 is used and written as p. P-521 has seven spare
// bits in its 66 bytes, which is room enough for G's own coordinates plus p. A reader that reduced
// first would find a valid point in each entry.
const Unreduced kUnreducedPoints[] = {
    // x = p (0 mod p), y a square root of b.
    {0, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4"},
    {1, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "c306610fb0ae5a159cf45c06069f22a6c5eb3641c602d42dea2c4b4f75550793406d80d2b91ad54f9048bd487af1ade1"},
    // G with p added to one coordinate (66 bytes hold 528 bits).
    {2, "2c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd65",
     "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650"},
    {2, "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
     "31839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd1664f"},
};

struct HostilePublic {
    const char* what;
    // Edits a good key in place. It is a plain function pointer, so the lambdas can't capture and
    // get the curve as an argument. None of them touches keyName, by which the curve and the table
    // are looked up.
    void (*change)(KeyParts* parts, const EcCurve* curve);
};

// Each entry spoils one thing. Some still describe the right point in another notation, such as
// the compressed and hybrid forms, and are refused for the notation alone. The curve name with a
// zero appended is nine bytes for nistp256; a comparison that stops at the first zero would take
// it for the real name.
const HostilePublic kHostilePublic[] = {
    {"another curve's name",
     [](KeyParts* k, const EcCurve*) { k->curveName = k->curveName == "nistp256" ? "nistp384" : "nistp256"; }},
    {"empty curve name", [](KeyParts* k, const EcCurve*) { k->curveName.clear(); }},
    {"curve name with a zero appended", [](KeyParts* k, const EcCurve*) { k->curveName.push_back('\0'); }},
    {"point one byte short", [](KeyParts* k, const EcCurve*) { k->point.pop_back(); }},
    {"point one byte long", [](KeyParts* k, const EcCurve*) { k->point.push_back(0); }},
    {"compressed point",
     [](KeyParts* k, const EcCurve* c) {
         // The parity of y is read before the resize cuts y off. What remains is a correct
         // compressed encoding, 33 bytes for P-256.
         const bool odd = (k->point.back() & 1) != 0;
         k->point.resize(1 + static_cast<size_t>(c->fieldBytes));
         k->point[0] = odd ? 0x03 : 0x02;
     }},
    {"compressed prefix at full length", [](KeyParts* k, const EcCurve*) { k->point[0] = 0x02; }},
    {"hybrid prefix", [](KeyParts* k, const EcCurve*) { k->point[0] = static_cast<unsigned char>(0x06 | (k->point.back() & 1)); }},
    {"point at infinity", [](KeyParts* k, const EcCurve*) { k->point = {0x00}; }},
    {"empty point", [](KeyParts* k, const EcCurve*) { k->point.clear(); }},
    {"all-zero point", [](KeyParts* k, const EcCurve*) { std::fill(k->point.begin() + 1, k->point.end(), 0); }},
    {"point not on the curve", [](KeyParts* k, const EcCurve*) { k->point.back() ^= 1; }},
    {"x and y swapped",
     [](KeyParts* k, const EcCurve* c) {
         // Exchanges the two coordinates: bytes 1 to 32 with 33 to 64 for P-256. Both stay below
         // p, so a range check alone would let the result through and the curve equation has to
         // catch it.
         std::swap_ranges(k->point.begin() + 1, k->point.begin() + 1 + c->fieldBytes,
                          k->point.begin() + 1 + c->fieldBytes);
     }},
};

struct HostilePrivate {
    const char* what;
    // Returns the complete field with its length prefix, not just the number, so that a case can
    // also be malformed, cut short or absent.
    Bytes (*scalar)(const KeyParts& parts, const EcCurve* curve);  // the mpint d as written
};

// Gives n + add as an mpint; with 0 it is n itself. The cases rely on the value being written out
// unreduced, as otherwise they would turn into d = 0 and d = 1.
Bytes OrderPlus(const EcCurve* curve, EcLimb add) {
    EcResidue value;
    std::memcpy(value, curve->n.m, sizeof value);
    value[0] += add;  // the low limb of each order is far from overflowing
    return Mpint(ScalarBytes(curve, value));
}

// The number in "d = 2^bits - 1" fills fieldBytes bytes, so for P-521 it is 2^528 - 1. The
// negative case uses Str to write its bytes as they are, since Mpint takes a magnitude and the
// leading 0x80 has to remain the sign.
const HostilePrivate kHostilePrivate[] = {
    {"d = 0", [](const KeyParts&, const EcCurve*) { return Mpint({}); }},
    {"d = 0 written with a zero byte", [](const KeyParts&, const EcCurve*) { return Str(Bytes{0}); }},
    {"d = n", [](const KeyParts&, const EcCurve* c) { return OrderPlus(c, 0); }},
    {"d = n + 1", [](const KeyParts&, const EcCurve* c) { return OrderPlus(c, 1); }},
    {"d = 2^bits - 1",
     [](const KeyParts&, const EcCurve* c) { return Mpint(Bytes(static_cast<size_t>(c->fieldBytes), 0xff)); }},
    {"d one byte too long", [](const KeyParts& k, const EcCurve*) { return Mpint(Cat({{0x01}, k.d})); }},
    {"d of another key",
     [](const KeyParts& k, const EcCurve*) {
         Bytes other = k.d;
         // The result is still a well-formed scalar in range. It is refused only if the reader
         // multiplies it by G and compares the product with the public point.
         other.back() ^= 1;
         return Mpint(other);
     }},
    {"negative d", [](const KeyParts& k, const EcCurve*) { return Str(Cat({{0x80}, k.d})); }},
    {"d missing", [](const KeyParts&, const EcCurve*) { return Bytes(); }},
    {"d truncated",
     [](const KeyParts& k, const EcCurve*) {
         Bytes d = Mpint(k.d);
         // The length prefix still announces the full number. In the agent message the comment
         // follows at once, so its first length byte, a zero, is read as the last byte of d. The
         // field then parses, and the mismatch with the public point is what refuses it.
         d.pop_back();
         return d;
     }},
};

// Runs every reader on the parts, each expected to succeed or not. A
// refused fromAgentFields leaves the cursor where it was.
void ExpectReaders(const KeyParts& parts, const Bytes& privateBlob, const Bytes& agentFields, bool publicOk,
                   bool privateOk, const std::string& what) {
    SCOPED_TRACE(what + " (" + parts.keyName + ")");
    const KeyAlgorithm* table = FindKeyAlgorithm(parts.keyName.c_str());
    ASSERT_NE(table, nullptr);
    const Bytes blob = PublicBlobOf(parts);
    // Keys come back as void pointers owned by the caller, and must be freed through the same
    // table that made them.
    void* key = table->fromPublicBlob(blob.data(), static_cast<int>(blob.size()));
    EXPECT_EQ(key != nullptr, publicOk);
    if (key != nullptr) table->freeKey(key);
    // The size query has to be as strict as the parser: a positive bit count for a blob that
    // fromPublicBlob refuses would be a failure.
    EXPECT_EQ(table->publicBlobBits(blob.data(), static_cast<int>(blob.size())) > 0, publicOk);

    // privateBlob comes in as a parameter because many private cases can't be expressed as
    // KeyParts. Both halves have to be good for a key to result.
    key = table->createKey(blob.data(), static_cast<int>(blob.size()), privateBlob.data(),
                           static_cast<int>(privateBlob.size()));
    EXPECT_EQ(key != nullptr, publicOk && privateOk);
    if (key != nullptr) table->freeKey(key);

    // A comment string follows the key's fields, as in an agent's request to add a key, so a
    // reader has to stop exactly at the end of its own part. When d is missing, the seven bytes of
    // "comment" are read in its place, a small positive number that doesn't match the point.
    const Bytes message = Cat({agentFields, Str("comment")});
    WireCursor cursor = {message.data(), static_cast<int32_t>(message.size())};
    key = table->fromAgentFields(&cursor);
    EXPECT_EQ(key != nullptr, publicOk && privateOk);
    if (key != nullptr) {
        // The cursor must now stand at the first byte of the comment's length, neither short of it
        // nor past it.
        EXPECT_EQ(cursor.position, message.data() + agentFields.size());
        table->freeKey(key);
    } else {
        EXPECT_EQ(cursor.position, message.data());
        EXPECT_EQ(cursor.remaining, static_cast<int32_t>(message.size()));
    }
}

// The control for the refusal tests: a reader that returned null for everything would pass all of
// those.
TEST(EcdsaHostile, TheUntouchedKeysAreAccepted) {
    for (int index = 0; index < 3; index++) {
        const KeyParts parts = RfcParts(index);
        ExpectReaders(parts, PrivateBlobOf(parts), AgentFieldsOf(parts), true, true, "control");
    }
}

TEST(EcdsaHostile, PublicPartsAreRefused) {
    for (int index = 0; index < 3; index++) {
        for (const HostilePublic& c : kHostilePublic) {
            KeyParts parts = RfcParts(index);
            c.change(&parts, CurveOf(parts.keyName));
            // privateOk stays true, as d itself is good; the key must be refused because of its
            // public part alone.
            ExpectReaders(parts, PrivateBlobOf(parts), AgentFieldsOf(parts), false, true, c.what);
        }
        for (const Unreduced& u : kUnreducedPoints) {
            if (u.key != index) continue;
            KeyParts parts = RfcParts(index);
            const EcCurve* curve = CurveOf(parts.keyName);
            parts.point = Cat({{0x04}, FieldBytes(curve, u.x), FieldBytes(curve, u.y)});
            ExpectReaders(parts, PrivateBlobOf(parts), AgentFieldsOf(parts), false, true, "coordinate >= p");
        }
    }
}

// The blob must be consumed exactly. One byte more is refused, and so is each shorter prefix, from
// the empty blob up to one byte less than the whole.
TEST(EcdsaHostile, PublicBlobsWithAnythingElseAreRefused) {
    for (int index = 0; index < 3; index++) {
        const KeyParts parts = RfcParts(index);
        const KeyAlgorithm* table = FindKeyAlgorithm(parts.keyName.c_str());
        const Bytes blob = PublicBlobOf(parts);
        const Bytes trailing = Cat({blob, {0}});
        EXPECT_EQ(table->fromPublicBlob(trailing.data(), static_cast<int>(trailing.size())), nullptr);
        for (size_t length = 0; length < blob.size(); length++) {
            EXPECT_EQ(table->fromPublicBlob(blob.data(), static_cast<int>(length)), nullptr) << length;
        }
        // Another curve's table refuses this curve's blob, and a blob whose
        // key name is that curve's but whose curve name and point are not.
        const KeyParts next = RfcParts((index + 1) % 3);
        const KeyAlgorithm* other = FindKeyAlgorithm(next.keyName.c_str());
        EXPECT_EQ(other->fromPublicBlob(blob.data(), static_cast<int>(blob.size())), nullptr);
        // Moves the disagreement inwards step by step: first the key name alone is that of the
        // next curve, then the curve name as well. With P-256 renamed to P-384, what is left is a
        // 65-byte point where 97 bytes are due. The last curve wraps round to the first.
        KeyParts renamed = parts;
        renamed.keyName = next.keyName;
        const Bytes mixed = PublicBlobOf(renamed);
        EXPECT_EQ(other->fromPublicBlob(mixed.data(), static_cast<int>(mixed.size())), nullptr);
        renamed.curveName = next.curveName;  // names agree, the point is of another length
        const Bytes sameNames = PublicBlobOf(renamed);
        EXPECT_EQ(other->fromPublicBlob(sameNames.data(), static_cast<int>(sameNames.size())), nullptr);
    }
}

TEST(EcdsaHostile, PrivateScalarsAreRefused) {
    for (int index = 0; index < 3; index++) {
        const KeyParts parts = RfcParts(index);
        const EcCurve* curve = CurveOf(parts.keyName);
        for (const HostilePrivate& c : kHostilePrivate) {
            const Bytes d = c.scalar(parts, curve);
            // The agent fields are put together by hand, since AgentFieldsOf would encode parts.d
            // again and lose the altered field.
            ExpectReaders(parts, d, Cat({Str(parts.curveName), Str(parts.point), d}), true, false, c.what);
        }
    }
}

TEST(EcdsaHostile, EveryTruncationOfTheAgentFieldsIsRefused) {
    for (int index = 0; index < 3; index++) {
        const KeyParts parts = RfcParts(index);
        const KeyAlgorithm* table = FindKeyAlgorithm(parts.keyName.c_str());
        const Bytes fields = AgentFieldsOf(parts);
        for (size_t length = 0; length < fields.size(); length++) {
            // No comment follows here, so the absent bytes are truly absent. The cut may fall
            // inside d, after the curve name and the point have been read, and the cursor must be
            // back at the start even then.
            WireCursor cursor = {fields.data(), static_cast<int32_t>(length)};
            EXPECT_EQ(table->fromAgentFields(&cursor), nullptr) << length;
            EXPECT_EQ(cursor.position, fields.data());
            EXPECT_EQ(cursor.remaining, static_cast<int32_t>(length));
        }
    }
}

}  // namespace

namespace {

// The RFC's "sample" signature of each curve as a blob, and blobs that must
// not verify: r or s of 0, n or r + n, negative or over-long numbers, other
// names, anything after the numbers.
TEST(EcdsaHostile, SignatureBlobsOutOfRangeDoNotVerify) {
    for (const Rfc6979Case& c : kRfcCases) {
        if (std::string(c.message) != "sample") continue;
        const KeyParts parts = RfcParts(c.key);
        SCOPED_TRACE(parts.keyName);
        const EcCurve* curve = CurveOf(parts.keyName);
        const KeyAlgorithm* table = FindKeyAlgorithm(parts.keyName.c_str());
        const Bytes blob = PublicBlobOf(parts);
        void* key = table->fromPublicBlob(blob.data(), static_cast<int>(blob.size()));
        ASSERT_NE(key, nullptr);
        const Bytes message = BytesOf(c.message);
        const Bytes r = FieldBytes(curve, c.r), s = FieldBytes(curve, c.s);
        const Bytes n = ScalarBytes(curve, curve->n.m);
        // Adds from the last byte towards the first, and needs b to be at least as long as a. For
        // ff + 01 the sum is 0x100: 00 is stored, 1 is carried into the extra leading byte, and
        // the result is 01 00.
        auto plus = [](const Bytes& a, const Bytes& b) {  // a + b, one byte longer
            Bytes sum(a.size() + 1, 0);
            unsigned carry = 0;
            for (size_t i = 0; i < a.size(); i++) {
                carry += unsigned(a[a.size() - 1 - i]) + b[b.size() - 1 - i];
                sum[sum.size() - 1 - i] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
            sum[0] = static_cast<unsigned char>(carry);
            return sum;
        };
        // A signature blob is two strings, the key name and a second one that wraps both numbers.
        // The numbers therefore have an end of their own, separate from the end of the blob.
        auto signature = [&](const std::string& name, const Bytes& numbers) {
            return Cat({Str(name), Str(numbers)});
        };
        auto verifies = [&](const Bytes& sig) {
            return table->verifySignature(key, sig.data(), static_cast<int>(sig.size()), message.data(),
                                          static_cast<int>(message.size())) != 0;
        };
        const Bytes good = signature(parts.keyName, Cat({Mpint(r), Mpint(s)}));
        // If this one didn't verify, each refusal below would hold for the wrong reason.
        EXPECT_TRUE(verifies(good));
        // r + n and s + n are congruent to the good values mod n, so only a range check can refuse
        // them. For P-521 their length doesn't give them away either: the sum of two 521-bit
        // numbers still fits 66 bytes. The third number lies inside the inner string, while the
        // appended zero byte lies after the whole blob.
        const struct {
            const char* what;
            Bytes blob;
        } bad[] = {
            {"r = 0", signature(parts.keyName, Cat({Mpint({}), Mpint(s)}))},
            {"s = 0", signature(parts.keyName, Cat({Mpint(r), Mpint({})}))},
            {"r = n", signature(parts.keyName, Cat({Mpint(n), Mpint(s)}))},
            {"s = n", signature(parts.keyName, Cat({Mpint(r), Mpint(n)}))},
            {"r + n", signature(parts.keyName, Cat({Mpint(plus(r, n)), Mpint(s)}))},
            {"s + n", signature(parts.keyName, Cat({Mpint(r), Mpint(plus(s, n))}))},
            {"negative r", signature(parts.keyName, Cat({Str(Cat({{0x80}, r})), Mpint(s)}))},
            {"r one byte too long", signature(parts.keyName, Cat({Mpint(Cat({{0x01}, r})), Mpint(s)}))},
            {"s missing", signature(parts.keyName, Mpint(r))},
            {"a third number", signature(parts.keyName, Cat({Mpint(r), Mpint(s), Mpint({1})}))},
            {"bytes after the numbers", Cat({signature(parts.keyName, Cat({Mpint(r), Mpint(s)})), {0}})},
            {"another curve's name", signature(RfcParts((c.key + 1) % 3).keyName, Cat({Mpint(r), Mpint(s)}))},
            {"r and s swapped", signature(parts.keyName, Cat({Mpint(s), Mpint(r)}))},
            {"bare r and s", Cat({r, s})},
            {"empty", Bytes()},
        };
        for (const auto& b : bad) {
            EXPECT_FALSE(verifies(b.blob)) << b.what;
            // The uncut blob was tried just above, so this runs over the strictly shorter
            // prefixes, the empty one included.
            for (size_t length = 0; length < b.blob.size(); length++) {
                const Bytes cut(b.blob.begin(), b.blob.begin() + long(length));
                if (cut == good) continue;  // the trailing byte cut off again
                EXPECT_FALSE(verifies(cut)) << b.what << " cut to " << length;
            }
        }
        // The verifies lambda refers to this key, so it is freed only after the last blob has been
        // tried.
        table->freeKey(key);
    }
}

}  // namespace
