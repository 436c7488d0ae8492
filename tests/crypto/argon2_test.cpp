// Argon2: the RFC 9106 vectors of all three variants and the variable-length
// hash H' against its definition; parameter validation. The comparison with
// libargon2 on random parameters is argon2_oracle_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/argon2_compress.h"
#include "crypto/blake2b.h"
#include "tests/support/hex.h"
#include "framework/base/memory.h"

namespace {

// RFC 9106 section 5: m = 32 KiB, t = 3, p = 4, a 32-byte tag of a 32-byte
// password under a 16-byte salt, an 8-byte secret and 12 bytes of
// associated data.
std::string Rfc9106Tag(Argon2Type type) {
    const std::vector<unsigned char> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated(12, 0x04);
    unsigned char tag[32];
    const Argon2Parameters parameters{type, 32, 3, 4};
    EXPECT_TRUE(Argon2Derive(parameters, password.data(), password.size(), salt.data(), salt.size(), secret.data(),
                             secret.size(), associated.data(), associated.size(), tag, sizeof tag));
    return ToHex(tag, sizeof tag);
}

TEST(Argon2Test, Rfc9106Argon2d) {
    EXPECT_EQ(Rfc9106Tag(Argon2Type::kArgon2d), "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
}

TEST(Argon2Test, Rfc9106Argon2i) {
    EXPECT_EQ(Rfc9106Tag(Argon2Type::kArgon2i), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(Argon2Test, Rfc9106Argon2id) {
    EXPECT_EQ(Rfc9106Tag(Argon2Type::kArgon2id), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// H' past 64 bytes: the first 32 bytes of each chained 64-byte digest, then
// the whole last one, built here from BLAKE2b directly.
TEST(Argon2Test, VariableLengthHashChainsPastSixtyFourBytes) {
    const std::vector<unsigned char> input = BytesOf("variable length");
    for (size_t length : {4u, 64u, 65u, 80u, 96u, 97u, 128u, 1024u}) {
        std::vector<unsigned char> prefixed = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8), 0, 0};
        prefixed.insert(prefixed.end(), input.begin(), input.end());
        std::vector<unsigned char> expected;
        if (length <= 64) {
            expected.resize(length);
            Blake2bOnce(prefixed.data(), prefixed.size(), expected.data(), length);
        } else {
            std::vector<unsigned char> v(64);
            Blake2bOnce(prefixed.data(), prefixed.size(), v.data(), 64);
            size_t remaining = length;
            while (remaining > 64) {
                expected.insert(expected.end(), v.begin(), v.begin() + 32);
                remaining -= 32;
                std::vector<unsigned char> next(remaining > 64 ? 64 : remaining);
                Blake2bOnce(v.data(), v.size(), next.data(), next.size());
                v = next;
            }
            expected.insert(expected.end(), v.begin(), v.end());
        }
        std::vector<unsigned char> out(length);
        Argon2Hash(input.data(), input.size(), out.data(), length);
        EXPECT_EQ(ToHex(out), ToHex(expected)) << length;
    }
}

// The SSE2 compression (used wherever the processor has it, so the vectors
// above test it) and the portable one agree on random blocks, in both
// modes, with the scratch area at either 8-byte alignment. x86 builds only,
// where every processor this runs on has SSE2: there it must be found.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
TEST(Argon2Test, BothCompressionsAgree) {
    Argon2CompressFunction sse2 = Argon2CompressSse2();
    ASSERT_NE(sse2, nullptr) << "no SSE2 version in this x86 build, or the processor lacks SSE2";
    std::mt19937_64 rng(0x13);
    std::vector<uint64_t> x(kArgon2BlockWords), y(kArgon2BlockWords), scratch(kArgon2ScratchWords + 1);
    for (int n = 0; n < 50; ++n) {
        for (auto& w : x) w = rng();
        for (auto& w : y) w = n % 5 == 0 ? 0 : rng();
        std::vector<uint64_t> a(kArgon2BlockWords), b;
        for (auto& w : a) w = rng();
        b = a;
        const bool accumulate = n % 2 == 1;
        Argon2CompressPortable(x.data(), y.data(), a.data(), accumulate, scratch.data());
        sse2(x.data(), y.data(), b.data(), accumulate, scratch.data() + n % 2);
        EXPECT_EQ(a, b) << n;
    }
}
#endif

TEST(Argon2Test, RefusesInvalidParametersWithoutAllocating) {
    struct Case {
        Argon2Parameters parameters;
        size_t tagLength;
    };
    const Case cases[] = {
        {{Argon2Type::kArgon2id, 8, 1, 0}, 32},                          // no lanes
        {{Argon2Type::kArgon2id, 8, 0, 1}, 32},                          // no passes
        {{Argon2Type::kArgon2id, 15, 1, 2}, 32},                         // memory < 8 x lanes
        {{Argon2Type::kArgon2id, 8, 1, 1}, 3},                           // tag too short
        {{Argon2Type::kArgon2id, kArgon2MaxMemoryKiB + 1, 1, 1}, 32},    // past the allocator's limit
        {{Argon2Type::kArgon2id, 0xffffffffu, 1, 1}, 32},
        {{Argon2Type::kArgon2id, 0x10000000u, 1, 0x1000000u}, 32},      // lanes past 2^24 - 1
        {{static_cast<Argon2Type>(3), 8, 1, 1}, 32},
    };
    static int allocations;
    allocations = 0;
    const MemoryObserver observer{[](void*, size_t) { ++allocations; }, [](void*) {}};
    SetMemoryObserver(&observer);
    for (const Case& c : cases) {
        unsigned char tag[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        EXPECT_FALSE(Argon2ParametersValid(c.parameters, c.tagLength));
        EXPECT_FALSE(Argon2Derive(c.parameters, "pw", 2, "saltsalt", 8, nullptr, 0, nullptr, 0, tag,
                                  c.tagLength < sizeof tag ? c.tagLength : sizeof tag));
        EXPECT_EQ(ToHex(tag, sizeof tag), "aaaaaaaa");
    }
    SetMemoryObserver(nullptr);
    EXPECT_EQ(allocations, 0);
}

// The block array is wiped before it goes back to the heap.
TEST(Argon2Test, WipesEveryBlockItReleases) {
    static size_t released, dirty;
    static std::vector<std::pair<void*, size_t>> live;
    released = dirty = 0;
    live.clear();
    const MemoryObserver observer{[](void* block, size_t bytes) { live.emplace_back(block, bytes); },
                                  [](void* block) {
                                      for (auto& entry : live) {
                                          if (entry.first != block) continue;
                                          const unsigned char* p = static_cast<const unsigned char*>(block);
                                          for (size_t i = 0; i < entry.second; ++i) dirty += p[i] != 0;
                                          released += entry.second;
                                          entry.first = nullptr;
                                      }
                                  }};
    SetMemoryObserver(&observer);
    unsigned char tag[80];
    EXPECT_TRUE(Argon2Derive({Argon2Type::kArgon2id, 64, 2, 2}, "secret", 6, "saltsalt", 8, nullptr, 0, nullptr,
                             0, tag, sizeof tag));
    SetMemoryObserver(nullptr);
    EXPECT_GE(released, 64u * 1024u);
    EXPECT_EQ(dirty, 0u);
}

// A block array the heap cannot give (played by the limit on fallible
// allocations) is a failure the caller hears of: false, nothing written,
// nothing left allocated, and *outOfMemory set; the program goes on.
TEST(Argon2Test, MemoryThatCannotBeHadIsReported) {
    static long outstanding;
    outstanding = 0;
    const MemoryObserver observer{[](void*, size_t) { ++outstanding; }, [](void*) { --outstanding; }};
    SetMemoryObserver(&observer);
    SetFallibleAllocationLimit(64 * 1024 - 1);
    unsigned char tag[32];
    std::memset(tag, 0xaa, sizeof tag);
    bool outOfMemory = false;
    EXPECT_FALSE(Argon2Derive({Argon2Type::kArgon2id, 64, 1, 1}, "pw", 2, "saltsalt", 8, nullptr, 0, nullptr, 0, tag,
                              sizeof tag, &outOfMemory));
    EXPECT_TRUE(outOfMemory);
    EXPECT_EQ(ToHex(tag, 4), "aaaaaaaa");
    EXPECT_EQ(outstanding, 0);
    // Refused parameters are not a memory failure.
    EXPECT_FALSE(Argon2Derive({Argon2Type::kArgon2id, 8, 0, 1}, "pw", 2, "saltsalt", 8, nullptr, 0, nullptr, 0, tag,
                              sizeof tag, &outOfMemory));
    EXPECT_FALSE(outOfMemory);
    // At the limit the block fits.
    SetFallibleAllocationLimit(64 * 1024);
    EXPECT_TRUE(Argon2Derive({Argon2Type::kArgon2id, 64, 1, 1}, "pw", 2, "saltsalt", 8, nullptr, 0, nullptr, 0, tag,
                             sizeof tag, &outOfMemory));
    EXPECT_FALSE(outOfMemory);
    SetFallibleAllocationLimit(0);
    SetMemoryObserver(nullptr);
    EXPECT_EQ(outstanding, 0);
}

}  // namespace
