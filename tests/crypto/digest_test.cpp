// MD5, SHA-1, SHA-256, SHA-384 and SHA-512: published vectors, padding
// boundaries, streaming in pieces, state copies and the one-shot form.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/crypto/digest_of.h"
#include "tests/support/hex.h"

namespace {

// Runs one set of typed tests over five digests, each reached through an Ops type that offers
// Begin, Add, Finish and Once on its own Hasher. Tables maps an Ops type to its published vectors
// and its padding-boundary answers, which pin the digests to known values. The remaining tests
// compare other ways of feeding the same bytes, such as pieces, empty adds, copied states and the
// one-shot call, with DigestOf, which uses a single Add. A Hasher must go through Begin before
// Add, and Finish ends its use by wiping it.
struct Vector {
    std::string message;  // repeated `repeat` times
    // An entry of "1234567890" with 8 stands for an 80-byte message, which keeps long inputs such
    // as a million "a" out of the source.
    size_t repeat;
    // Lowercase hex, because it is compared as text with what ToHex returns.
    const char* digest;
};

// RFC 1321 appendix A.5.
const Vector kMd5Vectors[] = {
    {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-2 appendix A (and the empty message).
const Vector kSha1Vectors[] = {
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// FIPS 180-2 appendix B.
const Vector kSha256Vectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// FIPS 180-4's SHA-384 examples (the NIST example values).
const Vector kSha384Vectors[] = {
    {"", 1, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"abc", 1, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"a", 1000000, "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
};

// FIPS 180-2 appendix C.
const Vector kSha512Vectors[] = {
    {"", 1,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// Messages of bytes 0, 1, 2, ... of the lengths around the point where the
// length field no longer fits the last block. Values from Python's
// hashlib.
struct Boundary {
    // The length alone defines the message, since CountingBytes rebuilds its bytes.
    size_t length;
    const char* digest;
};

// MD5 pads with one 0x80 byte and an 8-byte length in 64-byte blocks. At 55 bytes, 55 + 1 + 8 = 64
// just fits one block; at 56 the length field spills into a second. Lengths 63, 64 and 65 cover
// the block edge itself.
const Boundary kMd5Boundaries[] = {
    {55, "6912ee65fff2d9f9ce2508cddf8bcda0"}, {56, "51fdd1acda72405dfdfa03fcb85896d7"},
    {63, "48a6295221902e8e0938f773a7185e72"}, {64, "b2d3f56bc197fd985d5965079b5e7148"},
    {65, "8bd7053801c768420faf816fadba971c"},
};

// SHA-1 has the same block size and length field size as MD5, so the same lengths are critical; it
// stores the bit count big-endian where MD5 stores it little-endian.
const Boundary kSha1Boundaries[] = {
    {55, "8ae2d46729cfe68ff927af5eec9c7d1b66d65ac2"}, {56, "636e2ec698dac903498e648bd2f3af641d3c88cb"},
    {63, "6d942da0c4392b123528f2905c713a3ce28364bd"}, {64, "c6138d514ffa2135bfce0ed0b8fac65669917ec7"},
    {65, "69bd728ad6e13cd76ff19751fde427b00e395746"},
};

const Boundary kSha256Boundaries[] = {
    {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
    {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
    {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
    {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
    {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
};

// SHA-512 uses 128-byte blocks and a 16-byte length field, so the edge moves: 111 + 1 + 16 = 128
// fits one block, and 112 needs a second.
const Boundary kSha512Boundaries[] = {
    {111, "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc3"
          "1599e6c834de3a3235327af0b51ff57bf7acf1974a73014d9c3953812edc7c8d"},
    {112, "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a7"
          "50e11c1bd867cc2f96dace8c8b74abd2d5c4f236be444e77d30d1916174070b9"},
    {127, "eab89674feaa34e27aebeeff3c0a4d70070bb872d5e9f186cf1dbbdee517b6e3"
          "5724d629ff025a5b07185e911ada7e3c8acf830aa0e4f71777bd2d44f504f7f0"},
    {128, "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b835"
          "1fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb824d61b08d8c0e1561b3f7"},
    {129, "1d9da57fbbdab09afb3506ab2d223d06109d65c1c8ad197f50138f714bc4c3f2"
          "fe5787922639c680acad1c651f955990425954ce2cba0c5cc83f2667d878eb0f"},
};

// SHA-384 shares SHA-512's blocks and padding, so it is tested at the same lengths; its own
// initial values and shorter output make the digests differ.
const Boundary kSha384Boundaries[] = {
    {111, "f5f9fe110d809d34029de262a01b208356caec6e054c7f926b2591f6c9780579d4b59f5578c6f531a84f158a33660cef"},
    {112, "33ba080ec0ccb378e4e95fed3b26c23aa1a280476e007519ee47f60cd9c5c8a65d627259a9aa2fd33ca06d3c14ee5548"},
    {127, "d5fcfe2fcf6b3ef375ede37c8123d9b78065fecc1d55197e2f7721e6e9a93d0ba4d7fd15f9b96dea2744df24141ba2ef"},
    {128, "ca2385773319124534111a36d0581fc3f00815e907034b90cff9c3a861e126a741d5dfcff65a417b6d7296863ac0ec17"},
    {129, "ef49ae5b9ad51433d00323528d81ea8d2e4d2b507dbd9f1cb84f952b66249a788b1c89fcdb77a0db9f1feb901d47fc73"},
};

// The primary template is declared but not defined, so a digest added to AllDigests without its
// own specialization fails to compile instead of running with no vectors.
template <typename T> struct Tables;
template <> struct Tables<Md5Ops> {
    // The array decays to a pointer on return, so its element count has to travel separately
    // through n.
    static const Vector* vectors(size_t* n) { *n = std::size(kMd5Vectors); return kMd5Vectors; }
    static const Boundary* boundaries(size_t* n) { *n = std::size(kMd5Boundaries); return kMd5Boundaries; }
};
template <> struct Tables<Sha1Ops> {
    static const Vector* vectors(size_t* n) { *n = std::size(kSha1Vectors); return kSha1Vectors; }
    static const Boundary* boundaries(size_t* n) { *n = std::size(kSha1Boundaries); return kSha1Boundaries; }
};
template <> struct Tables<Sha256Ops> {
    static const Vector* vectors(size_t* n) { *n = std::size(kSha256Vectors); return kSha256Vectors; }
    static const Boundary* boundaries(size_t* n) { *n = std::size(kSha256Boundaries); return kSha256Boundaries; }
};
template <> struct Tables<Sha384Ops> {
    static const Vector* vectors(size_t* n) { *n = std::size(kSha384Vectors); return kSha384Vectors; }
    static const Boundary* boundaries(size_t* n) { *n = std::size(kSha384Boundaries); return kSha384Boundaries; }
};
template <> struct Tables<Sha512Ops> {
    static const Vector* vectors(size_t* n) { *n = std::size(kSha512Vectors); return kSha512Vectors; }
    static const Boundary* boundaries(size_t* n) { *n = std::size(kSha512Boundaries); return kSha512Boundaries; }
};

// Values wrap after 255, so byte 256 is 0 again; the 1000-byte message further down relies on
// this.
std::vector<unsigned char> CountingBytes(size_t n) {
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i);
    return m;
}

// The generator comes by pointer so that successive calls continue one sequence. With the fixed
// seeds in the tests, a failure repeats on the next run.
std::vector<unsigned char> RandomBytes(std::mt19937* rng, size_t n) {
    std::vector<unsigned char> m(n);
    for (auto& b : m) b = static_cast<unsigned char>((*rng)());
    return m;
}

// Feeds m in pieces whose sizes come from next(); returns the digest.
template <typename T, typename Next>
std::vector<unsigned char> DigestInPieces(const std::vector<unsigned char>& m, Next next) {
    typename T::Hasher h;
    T::Begin(&h);
    size_t at = 0;
    // An empty message skips the loop, so its digest comes from Begin and Finish with no Add at
    // all.
    while (at < m.size()) {
        // The last piece is cut to what is left: 129 bytes in pieces of 64 go in as 64, 64 and 1.
        // A size of 0 gives an empty Add and no progress, so next() must not return 0 forever.
        size_t piece = std::min(next(), m.size() - at);
        T::Add(&h, m.data() + at, piece);
        at += piece;
    }
    std::vector<unsigned char> out(T::kDigestLength);
    T::Finish(&h, out.data());
    return out;
}

template <typename T>
class DigestTest : public ::testing::Test {};

typedef ::testing::Types<Md5Ops, Sha1Ops, Sha256Ops, Sha384Ops, Sha512Ops> AllDigests;
// GoogleTest needs the type list tied to the fixture before the first TYPED_TEST; each test below
// then runs once per listed type, seen as TypeParam.
TYPED_TEST_SUITE(DigestTest, AllDigests);

TYPED_TEST(DigestTest, PublishedVectors) {
    size_t n;
    const Vector* vectors = Tables<TypeParam>::vectors(&n);
    for (size_t i = 0; i < n; ++i) {
        const Vector& v = vectors[i];
        // The repeated message goes in one repetition per Add, so the
        // million-byte vectors also exercise long streams of small pieces.
        typename TypeParam::Hasher h;
        TypeParam::Begin(&h);
        // With 64-byte blocks, the eight 10-byte pieces of the MD5 vector cross a block edge
        // inside the seventh Add, when the total goes from 60 to 70.
        for (size_t r = 0; r < v.repeat; ++r) TypeParam::Add(&h, v.message.data(), v.message.size());
        unsigned char out[TypeParam::kDigestLength];
        TypeParam::Finish(&h, out);
        EXPECT_EQ(ToHex(out, sizeof out), v.digest) << "message " << i;
    }
}

TYPED_TEST(DigestTest, PaddingBoundaries) {
    size_t n;
    const Boundary* boundaries = Tables<TypeParam>::boundaries(&n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<unsigned char> m = CountingBytes(boundaries[i].length);
        EXPECT_EQ(ToHex(DigestOf<TypeParam>(m)), boundaries[i].digest) << "length " << boundaries[i].length;
    }
}

TYPED_TEST(DigestTest, PiecesEqualOneAdd) {
    std::mt19937 rng(20261222);
    // Lengths around one, two and three blocks, plus a long message.
    std::vector<size_t> lengths;
    for (size_t k = 1; k <= 3; ++k)
        for (size_t d = 0; d <= 2; ++d) {
            // For 64-byte blocks and k = 1 this gives 64, 64, 63, 65, 62 and 66. The exact
            // multiple appears twice, each time with fresh random bytes.
            lengths.push_back(k * TypeParam::kBlockLength - d);
            lengths.push_back(k * TypeParam::kBlockLength + d);
        }
    // Here the pieces make no Add while DigestOf makes one of zero bytes, and both must give the
    // digest of the empty message.
    lengths.push_back(0);
    lengths.push_back(5000);
    for (size_t length : lengths) {
        std::vector<unsigned char> m = RandomBytes(&rng, length);
        std::vector<unsigned char> whole = DigestOf<TypeParam>(m);
        // Pieces of 1 fill the buffer byte by byte, and pieces of 3 straddle block edges because 3
        // divides neither 64 nor 128. A piece of 64 is a whole block for the shorter digests and
        // half of one for SHA-384 and SHA-512. One byte more than a block forces a single Add to
        // complete a block and keep a remainder. The size_t casts give the braced list one element
        // type.
        for (size_t fixed : {size_t{1}, size_t{3}, size_t{64}, TypeParam::kBlockLength + 1}) {
            EXPECT_EQ(DigestInPieces<TypeParam>(m, [fixed] { return fixed; }), whole)
                << "length " << length << " pieces of " << fixed;
        }
        for (int trial = 0; trial < 10; ++trial) {
            // Sizes run from 0 to 199, so empty pieces and pieces longer than a block both occur.
            // The generator is captured by reference; a copy would make the trials for a given
            // message repeat the same split.
            EXPECT_EQ(DigestInPieces<TypeParam>(m, [&rng] { return static_cast<size_t>(rng() % 200); }), whole)
                << "length " << length << " random split";
        }
    }
}

TYPED_TEST(DigestTest, EmptyAddsChangeNothing) {
    std::vector<unsigned char> m = CountingBytes(100);
    typename TypeParam::Hasher h;
    TypeParam::Begin(&h);
    // A null pointer is allowed when the length is 0. Empty adds are tried before any data, in
    // mid-message and just before Finish.
    TypeParam::Add(&h, nullptr, 0);
    TypeParam::Add(&h, m.data(), 50);
    TypeParam::Add(&h, m.data() + 50, 0);
    TypeParam::Add(&h, m.data() + 50, 50);
    TypeParam::Add(&h, nullptr, 0);
    unsigned char out[TypeParam::kDigestLength];
    TypeParam::Finish(&h, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out), DigestOf<TypeParam>(m));
}

TYPED_TEST(DigestTest, CopiedStateIsIndependent) {
    std::mt19937 rng(7);
    // The copy is taken with nothing added, with a partly filled block, right after one full
    // block, and with 17 bytes past a full block.
    for (size_t prefixLength : {size_t{0}, size_t{10}, TypeParam::kBlockLength, TypeParam::kBlockLength + 17}) {
        std::vector<unsigned char> prefix = RandomBytes(&rng, prefixLength);
        std::vector<unsigned char> tailA = RandomBytes(&rng, 70);
        std::vector<unsigned char> tailB = RandomBytes(&rng, 300);

        typename TypeParam::Hasher original;
        TypeParam::Begin(&original);
        TypeParam::Add(&original, prefix.data(), prefix.size());
        // Plain assignment must duplicate the whole state. If a Hasher held a pointer to shared
        // storage, finishing the copy would wipe what the original still needs.
        typename TypeParam::Hasher copy = original;
        // Finish the copy first, then keep extending the original (the DSA
        // nonce derivation does exactly this).
        TypeParam::Add(&copy, tailA.data(), tailA.size());
        unsigned char outCopy[TypeParam::kDigestLength];
        TypeParam::Finish(&copy, outCopy);
        TypeParam::Add(&original, tailB.data(), tailB.size());
        unsigned char outOriginal[TypeParam::kDigestLength];
        TypeParam::Finish(&original, outOriginal);

        // The expected digests are computed from scratch over prefix plus tail, so they depend on
        // neither copied state.
        std::vector<unsigned char> a = prefix, b = prefix;
        a.insert(a.end(), tailA.begin(), tailA.end());
        b.insert(b.end(), tailB.begin(), tailB.end());
        EXPECT_EQ(std::vector<unsigned char>(outCopy, outCopy + sizeof outCopy), DigestOf<TypeParam>(a));
        EXPECT_EQ(std::vector<unsigned char>(outOriginal, outOriginal + sizeof outOriginal), DigestOf<TypeParam>(b));
    }
}

TYPED_TEST(DigestTest, FinishWipesTheState) {
    // One block plus five bytes makes the digest process a full block and still hold buffered
    // input, so there is message data as well as chaining state to wipe.
    std::vector<unsigned char> m = CountingBytes(TypeParam::kBlockLength + 5);
    typename TypeParam::Hasher h;
    TypeParam::Begin(&h);
    TypeParam::Add(&h, m.data(), m.size());
    unsigned char out[TypeParam::kDigestLength];
    TypeParam::Finish(&h, out);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&h);
    // Every byte of the object is checked, including any padding between members. ASSERT stops at
    // the first nonzero byte instead of reporting each one.
    for (size_t i = 0; i < sizeof h; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TYPED_TEST(DigestTest, OnceEqualsBeginAddFinish) {
    for (size_t length : {size_t{0}, size_t{3}, TypeParam::kBlockLength, size_t{1000}}) {
        std::vector<unsigned char> m = CountingBytes(length);
        unsigned char out[TypeParam::kDigestLength];
        TypeParam::Once(m.data(), m.size(), out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out), DigestOf<TypeParam>(m)) << "length " << length;
    }
    // And the published vectors given as one message.
    size_t n;
    const Vector* vectors = Tables<TypeParam>::vectors(&n);
    for (size_t i = 0; i < n; ++i) {
        // Once takes a single contiguous message, so entries that rely on repetition are skipped.
        if (vectors[i].repeat != 1) continue;
        unsigned char out[TypeParam::kDigestLength];
        TypeParam::Once(vectors[i].message.data(), vectors[i].message.size(), out);
        EXPECT_EQ(ToHex(out, sizeof out), vectors[i].digest) << "message " << i;
    }
}

TYPED_TEST(DigestTest, OnceOutputMayOverlapInput) {
    std::vector<unsigned char> m = CountingBytes(TypeParam::kBlockLength);
    // The reference has to be computed first, because the next call overwrites the start of m.
    std::vector<unsigned char> expected = DigestOf<TypeParam>(m);
    // Input and output start at the same address, so the digest may be written only after the
    // message has been read. One block is long enough to hold it: SHA-256 replaces the first 32 of
    // 64 bytes, SHA-512 the first 64 of 128.
    TypeParam::Once(m.data(), m.size(), m.data());
    EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + TypeParam::kDigestLength), expected);
}

}  // namespace
