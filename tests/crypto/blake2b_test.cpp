// BLAKE2b: the RFC 7693 vector, keyed and unkeyed digests of every output
// length against Python's hashlib, and streaming in pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/blake2b.h"
#include "tests/support/hex.h"

namespace {

// Message, key and digest are hex, while the output length is in bytes. The digest is compared as
// text, so it must be lowercase.
struct HashlibVector {
    const char* message;
    const char* key;
    size_t outputLength;
    const char* digest;
};

const HashlibVector kHashlibVectors[] = {
#include "tests/crypto/blake2b_vectors.inc"
};

// Hashes the whole message with one add and serves as the one-shot reference for the tests below.
// The output length is given at the start because BLAKE2b mixes it into the initial state, so a
// short digest is not a prefix of a longer one.
std::string Digest(const std::vector<unsigned char>& message, const std::vector<unsigned char>& key,
                   size_t outputLength) {
    Blake2bHasher h;
    Blake2bBegin(&h, outputLength, key.data(), key.size());
    Blake2bAdd(&h, message.data(), message.size());
    std::vector<unsigned char> out(outputLength);
    Blake2bFinish(&h, out.data());
    return ToHex(out);
}

TEST(Blake2bTest, Rfc7693AppendixA) {
    unsigned char out[64];
    Blake2bOnce("abc", 3, out, sizeof out);
    EXPECT_EQ(ToHex(out, sizeof out),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2bTest, EmptyMessage) {
    unsigned char out[64];
    // A null pointer is accepted for an empty message.
    Blake2bOnce(nullptr, 0, out, sizeof out);
    EXPECT_EQ(ToHex(out, sizeof out),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

TEST(Blake2bTest, MatchesHashlib) {
    for (const HashlibVector& v : kHashlibVectors) {
        EXPECT_EQ(Digest(FromHex(v.message), FromHex(v.key), v.outputLength), v.digest)
            << "message " << std::string(v.message).size() / 2 << " bytes, key " << std::string(v.key).size() / 2
            << " bytes, output " << v.outputLength;
    }
}

// Any split of the input gives the one-shot digest, including splits at and
// around the block boundary, where the last block must be held back.
TEST(Blake2bTest, IncrementalEqualsOneShot) {
    std::mt19937 rng(7693);
    // The lengths lie around multiples of the 128-byte block, where a hasher that compresses a
    // full buffer too early would miss that it was the last block.
    for (size_t length : {0u, 1u, 127u, 128u, 129u, 256u, 257u, 1000u}) {
        std::vector<unsigned char> message(length);
        for (auto& b : message) b = static_cast<unsigned char>(rng());
        // The key is padded to a block of its own ahead of the message, so even the empty message
        // has a block to hold back.
        const std::vector<unsigned char> key = {1, 2, 3};
        for (size_t piece : {1u, 3u, 64u, 127u, 128u, 129u}) {
            Blake2bHasher h;
            Blake2bBegin(&h, 64, key.data(), key.size());
            // With length 0 the loop never runs, which tests finishing straight after the start.
            for (size_t at = 0; at < length; at += piece) {
                Blake2bAdd(&h, message.data() + at, std::min(piece, length - at));
            }
            unsigned char out[64];
            Blake2bFinish(&h, out);
            EXPECT_EQ(ToHex(out, sizeof out), Digest(message, key, 64)) << length << " in pieces of " << piece;
        }
    }
}

TEST(Blake2bTest, CopiedStateContinuesIndependently) {
    Blake2bHasher h;
    Blake2bBegin(&h, 32, nullptr, 0);
    Blake2bAdd(&h, "ab", 2);
    // Taken while "ab" is still waiting in the buffer, so a plain copy must carry the pending
    // bytes as well as the hash state. Adding different letters in turn would reveal any storage
    // the two shared.
    Blake2bHasher copy = h;
    Blake2bAdd(&h, "c", 1);
    Blake2bAdd(&copy, "d", 1);
    unsigned char a[32], b[32];
    Blake2bFinish(&h, a);
    Blake2bFinish(&copy, b);
    EXPECT_EQ(ToHex(a, 32), Digest(BytesOf("abc"), {}, 32));
    EXPECT_EQ(ToHex(b, 32), Digest(BytesOf("abd"), {}, 32));
}

}  // namespace
