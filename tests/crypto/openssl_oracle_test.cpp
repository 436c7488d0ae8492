// Cross-check of every digest, HMAC and cipher mode against OpenSSL's
// libcrypto on random messages, keys and IVs. libcrypto serves here only
// as an independent oracle; nothing of it is linked into the product.
#define OPENSSL_SUPPRESS_DEPRECATED  // the single-block DES interface is all we need of it
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/aes.h"
#include "crypto/des.h"
#include "crypto/digest_ops.h"
#include "tests/support/hex.h"
#include "crypto/hmac.h"
#include "framework/base/memory.h"

namespace {

typedef std::vector<unsigned char> ByteVector;

// A fixed seed makes std::mt19937 repeat the same sequence, so a failing trial comes back on the
// next run. Every call draws from that one sequence: adding or reordering calls changes all the
// inputs that follow.
class Random {
  public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    ByteVector BytesOf(size_t n) {
        ByteVector v(n);
        // Each byte uses up one 32-bit draw and keeps its low eight bits.
        for (auto& b : v) b = static_cast<unsigned char>(rng_());
        return v;
    }
    // The result lies in 0 to n - 1, so Below(65) can give 64 but not 65. n must not be zero, as
    // it is the divisor.
    size_t Below(size_t n) { return rng_() % n; }

  private:
    std::mt19937 rng_;
};

// ---- digests

ByteVector OpenSslDigest(const EVP_MD* md, const ByteVector& m) {
    // Sized for the largest digest libcrypto supports, then cut to the length it reports.
    ByteVector out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

template <typename T>
void CompareDigest(const EVP_MD* md) {
    // The digest length goes into the seed, so MD5 runs from 1016 and SHA-512 from 1064 and they
    // see different messages.
    Random random(1000 + T::kDigestLength);
    for (int trial = 0; trial < 400; ++trial) {
        // The first 300 trials take each length from 0 to 299, which crosses every padding and
        // block edge in that range, such as 55 to 56 and 63 to 64 bytes for 64-byte blocks. The
        // last 100 take random lengths below 20000.
        size_t length = trial < 300 ? static_cast<size_t>(trial) : random.Below(20000);
        ByteVector m = random.BytesOf(length);
        // Fed in random pieces, so the oracle also checks the streaming.
        typename T::Hasher h;
        T::Begin(&h);
        size_t at = 0;
        while (at < m.size()) {
            // A piece runs from nothing to one byte short of three blocks, limited to what is
            // left. A zero piece makes an empty Add, which must not disturb the state, and the
            // loop simply draws again.
            size_t piece = std::min(random.Below(3 * T::kBlockLength), m.size() - at);
            T::Add(&h, m.data() + at, piece);
            at += piece;
        }
        ByteVector ours(T::kDigestLength);
        T::Finish(&h, ours.data());
        ASSERT_EQ(ToHex(ours), ToHex(OpenSslDigest(md, m))) << "length " << length;
    }
}

TEST(OpenSslOracle, Md5) { CompareDigest<Md5Ops>(EVP_md5()); }
TEST(OpenSslOracle, Sha1) { CompareDigest<Sha1Ops>(EVP_sha1()); }
TEST(OpenSslOracle, Sha256) { CompareDigest<Sha256Ops>(EVP_sha256()); }
TEST(OpenSslOracle, Sha384) { CompareDigest<Sha384Ops>(EVP_sha384()); }
TEST(OpenSslOracle, Sha512) { CompareDigest<Sha512Ops>(EVP_sha512()); }

// ---- HMAC

ByteVector OpenSslHmac(const EVP_MD* md, const ByteVector& key, const ByteVector& data) {
    ByteVector out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC returns its output pointer on success and null on failure. EXPECT_NE records a failure
    // but lets the helper go on to return.
    EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length),
              nullptr);
    out.resize(length);
    return out;
}

template <typename Context, size_t kLength>
void CompareHmac(const EVP_MD* md, uint32_t seed) {
    Random random(seed);
    for (int trial = 0; trial < 300; ++trial) {
        // Keys of every length up to 64 (the ones this system uses) and a
        // few longer ones, past the 128-byte blocks of SHA-384 and SHA-512
        // too, which are hashed first.
        size_t keyLength = trial <= 64 ? static_cast<size_t>(trial) : random.Below(300);
        // The declarators are initialised from left to right, so the key is drawn before the data
        // and the sequence stays reproducible.
        ByteVector key = random.BytesOf(keyLength), data = random.BytesOf(random.Below(1000));
        Context c;
        HmacSetup(&c, key.data(), key.size());
        // Despite its name, half is a third of the data: 10 bytes split into 3 and 7. With fewer
        // than 3 bytes the first add is empty.
        size_t half = data.size() / 3;
        HmacAdd(&c, data.data(), half);
        HmacAdd(&c, data.data() + half, data.size() - half);
        unsigned char out[kLength];
        HmacResult(&c, out);
        WipeMemory(&c, sizeof c);
        ASSERT_EQ(ToHex(out, kLength), ToHex(OpenSslHmac(md, key, data))) << "key length " << keyLength;
    }
}

TEST(OpenSslOracle, HmacMd5) { CompareHmac<HmacMd5Context, 16>(EVP_md5(), 1); }
TEST(OpenSslOracle, HmacSha1) { CompareHmac<HmacSha1Context, 20>(EVP_sha1(), 2); }
TEST(OpenSslOracle, HmacSha256) { CompareHmac<HmacSha256Context, 32>(EVP_sha256(), 3); }
TEST(OpenSslOracle, HmacSha384) { CompareHmac<HmacSha384Context, 48>(EVP_sha384(), 4); }
TEST(OpenSslOracle, HmacSha512) { CompareHmac<HmacSha512Context, 64>(EVP_sha512(), 5); }

TEST(OpenSslOracle, HmacSha1Once) {
    Random random(4);
    for (int trial = 0; trial < 100; ++trial) {
        // Keys have 0 to 64 bytes and so fit SHA-1's block; the path that hashes a longer key
        // first is not taken in this test.
        ByteVector key = random.BytesOf(random.Below(65)), data = random.BytesOf(random.Below(500));
        unsigned char out[20];
        HmacSha1Once(key.data(), key.size(), data.data(), data.size(), out);
        ASSERT_EQ(ToHex(out, 20), ToHex(OpenSslHmac(EVP_sha1(), key, data)));
    }
}

// ---- AES

ByteVector OpenSslCipher(const EVP_CIPHER* cipher, const ByteVector& key, const ByteVector& iv, const ByteVector& in, int encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for the extra block that an EVP update may write beyond its
    // input length.
    ByteVector out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // An empty iv is passed as null, which suits the ECB ciphers, as they use none.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt), 1);
    // With padding on, encrypting 16 bytes would return 32, and decrypting random data would
    // usually fail in the final step on a bad pad. With it off, the input must be whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    // The final step writes after the n1 bytes already produced. For whole blocks without padding
    // it adds nothing, and it fails if a partial block is left over.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

const EVP_CIPHER* AesCbcCipher(int keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        default: return EVP_aes_256_cbc();
    }
}

// Our mode over data in random whole-block pieces (one stream).
template <typename Context, typename Mode>
void InPieces(Context* c, Mode mode, ByteVector* data, size_t block, Random* random) {
    // The caller sets the IV once beforehand, and the context has to carry the chaining value from
    // one piece to the next. Any mistake there shows up as a mismatch with OpenSSL's single pass.
    size_t at = 0;
    while (at < data->size()) {
        // A piece is 0 to 5 blocks. The size of data must be a multiple of block, or the last
        // piece would be a partial one. Empty data makes no call at all.
        size_t piece = std::min(block * random->Below(6), data->size() - at);
        mode(c, data->data() + at, static_cast<int32_t>(piece));
        at += piece;
    }
}

TEST(OpenSslOracle, AesBlocks) {
    Random random(5);
    for (int keyLength : {16, 24, 32}) {
        for (int trial = 0; trial < 200; ++trial) {
            ByteVector key = random.BytesOf(keyLength), block = random.BytesOf(16);
            AesContext c;
            ASSERT_EQ(AesSetKey(&c, key.data(), keyLength), 1);
            const EVP_CIPHER* ecb = keyLength == 16 ? EVP_aes_128_ecb() : keyLength == 24 ? EVP_aes_192_ecb()
                                                                                          : EVP_aes_256_ecb();
            ByteVector ours(16);
            AesEncryptBlock(&c, block.data(), ours.data());
            ASSERT_EQ(ToHex(ours), ToHex(OpenSslCipher(ecb, key, {}, block, 1)));
            // Decrypts the original random block rather than the ciphertext just made, so
            // decryption is held against OpenSSL on its own. A round trip would let matching
            // errors in both directions cancel out.
            AesDecryptBlock(&c, block.data(), ours.data());
            ASSERT_EQ(ToHex(ours), ToHex(OpenSslCipher(ecb, key, {}, block, 0)));
        }
    }
}

TEST(OpenSslOracle, AesCbcDecrypt) {
    Random random(6);
    for (int keyLength : {16, 24, 32}) {
        for (int trial = 0; trial < 100; ++trial) {
            ByteVector key = random.BytesOf(keyLength), iv = random.BytesOf(16);
            ByteVector data = random.BytesOf(16 * random.Below(40));
            AesContext c;
            AesSetKey(&c, key.data(), keyLength);
            // The mode works in place, so data is kept unchanged as the oracle's input.
            ByteVector x = data;
            AesSetIv(&c, iv.data());
            InPieces(&c, AesCbcDecrypt, &x, 16, &random);
            ASSERT_EQ(ToHex(x), ToHex(OpenSslCipher(AesCbcCipher(keyLength), key, iv, data, 0)));
            WipeMemory(&c, sizeof c);
        }
    }
}

TEST(OpenSslOracle, Aes256CbcDecrypt) {
    Random random(7);
    ByteVector zeroIv(16, 0);
    for (int trial = 0; trial < 100; ++trial) {
        ByteVector key = random.BytesOf(32), data = random.BytesOf(16 * random.Below(30));
        ByteVector x = data;
        // The call takes no IV; comparing with zeroIv pins down that its chain starts from a block
        // of zeros.
        Aes256CbcDecrypt(key.data(), x.data(), static_cast<int>(x.size()));
        ASSERT_EQ(ToHex(x), ToHex(OpenSslCipher(EVP_aes_256_cbc(), key, zeroIv, data, 0)));
    }
}

// ---- DES

struct OpenSslDesKey {
    DES_key_schedule schedule;
    explicit OpenSslDesKey(const unsigned char* key) {
        DES_cblock block;
        std::memcpy(block, key, 8);
        // The unchecked variant takes any eight bytes. Random keys seldom have the odd parity that
        // the checking variant demands.
        DES_set_key_unchecked(&block, &schedule);
    }
};

ByteVector OpenSslDesCbc(const OpenSslDesKey& k, const ByteVector& iv, const ByteVector& in, int encrypt) {
    ByteVector out(in.size());
    DES_cblock ivec;
    // DES_ncbc_encrypt writes the last ciphertext block back into its IV argument, so it gets a
    // copy and the caller's iv can be used again.
    std::memcpy(ivec, iv.data(), 8);
    DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), const_cast<DES_key_schedule*>(&k.schedule),
                     &ivec, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    return out;
}

TEST(OpenSslOracle, DesBlocksAndCbc) {
    Random random(8);
    for (int trial = 0; trial < 300; ++trial) {
        ByteVector key = random.BytesOf(8), iv = random.BytesOf(8), block = random.BytesOf(8);
        OpenSslDesKey k(key.data());
        DesSchedule s;
        DesSetKey(&s, key.data());
        ByteVector ours(8), theirs(8);
        DesEncryptBlock(&s, block.data(), ours.data());
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(block.data()), reinterpret_cast<DES_cblock*>(theirs.data()),
                        &k.schedule, DES_ENCRYPT);
        ASSERT_EQ(ToHex(ours), ToHex(theirs));
        DesDecryptBlock(&s, block.data(), ours.data());
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(block.data()), reinterpret_cast<DES_cblock*>(theirs.data()),
                        &k.schedule, DES_DECRYPT);
        ASSERT_EQ(ToHex(ours), ToHex(theirs));

        ByteVector data = random.BytesOf(8 * random.Below(40));
        ByteVector x = data;
        // The schedule object also holds the chaining value, next to the expanded key.
        DesSetIv(&s, iv.data());
        InPieces(&s, DesCbcEncrypt, &x, 8, &random);
        ASSERT_EQ(ToHex(x), ToHex(OpenSslDesCbc(k, iv, data, 1)));
        // Both the data and the IV are set anew, because the encryption pass overwrote x and moved
        // the chain on. Decryption therefore starts from random data, not from the ciphertext
        // above.
        x = data;
        DesSetIv(&s, iv.data());
        InPieces(&s, DesCbcDecrypt, &x, 8, &random);
        ASSERT_EQ(ToHex(x), ToHex(OpenSslDesCbc(k, iv, data, 0)));
    }
}

// SSH-1 inner-CBC decryption from OpenSSL's single-DES CBC: three
// whole-buffer passes with zero IVs.
ByteVector OpenSslInnerCbcDecrypt(const ByteVector& key24, const ByteVector& data) {
    OpenSslDesKey k1(key24.data()), k2(key24.data() + 8), k3(key24.data() + 16);
    ByteVector zero(8, 0);
    // The innermost call runs first: decrypt with k3, encrypt with k2, then decrypt with k1. Each
    // pass chains over the whole buffer from its own zero IV, unlike outer CBC, where a single
    // chain spans all three keys.
    return OpenSslDesCbc(k1, zero, OpenSslDesCbc(k2, zero, OpenSslDesCbc(k3, zero, data, 0), 1), 0);
}

TEST(OpenSslOracle, TripleDesDecrypt16) {
    Random random(12);
    for (int trial = 0; trial < 200; ++trial) {
        ByteVector key16 = random.BytesOf(16), data = random.BytesOf(8 * random.Below(40));
        ByteVector key24 = key16;
        // Appends the first eight bytes again, so that k3 equals k1 and the 16-byte key becomes
        // the 24-byte form the oracle expects.
        key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
        ByteVector x = data;
        TripleDesDecrypt16(key16.data(), x.data(), static_cast<int>(x.size()));
        ASSERT_EQ(ToHex(x), ToHex(OpenSslInnerCbcDecrypt(key24, data)));
    }
}

}  // namespace
