// Every block a Bignum operation frees is all zeros when it is freed: the
// memory observer sees each block's size at allocation and its bytes just
// before release.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "pubkey/bignum.h"
#include "tests/pubkey/bignum_oracle.h"
#include "framework/base/memory.h"

namespace {

// Checks that heap blocks are wiped and sized correctly while Bignum operations run. Two observer
// callbacks feed one audit record: OnAlloc stores each block's size by address, and OnFree looks
// that size up, scans the bytes for a nonzero value, counts the block and drops it from the map.
// The callbacks are plain functions, so they reach the running test's record through g_audit,
// which the fixture sets before it installs the observer and clears after it removes it. The tests
// then read the counters and the blocks still live.
struct WipeAudit {
    std::map<void*, size_t> live;
    int freed = 0;
    int dirty = 0;
    std::string firstDirty;
};
// Both callbacks dereference this without a check, so it must be set for as long as the observer
// is installed.
WipeAudit* g_audit = nullptr;

void OnAlloc(void* block, size_t bytes) { g_audit->live[block] = bytes; }

void OnFree(void* block) {
    auto it = g_audit->live.find(block);
    if (it == g_audit->live.end()) return;  // allocated before the audit began
    const unsigned char* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < it->second; ++i) {
        if (p[i] != 0) {
            // Only the first dirty block is described, and the break below counts a block once
            // however many of its bytes are nonzero.
            if (g_audit->dirty++ == 0) {
                g_audit->firstDirty = std::to_string(it->second) + "-byte block, byte " + std::to_string(i);
            }
            break;
        }
    }
    ++g_audit->freed;
    // Once freed blocks are erased, what stays in the map is the set of blocks not yet released.
    g_audit->live.erase(it);
}

const MemoryObserver kObserver = {OnAlloc, OnFree};

class BignumWipe : public ::testing::Test {
protected:
    void SetUp() override {
        g_audit = &audit_;
        SetMemoryObserver(&kObserver);
    }
    void TearDown() override {
        SetMemoryObserver(nullptr);
        g_audit = nullptr;
    }
    WipeAudit audit_;
};

TEST_F(BignumWipe, TheAuditSeesADirtyBlock) {
    // The check itself: a block freed with data in it is reported.
    unsigned char* p = static_cast<unsigned char*>(AllocArray(16, 1));
    std::memset(p, 0, 16);
    // The nonzero byte is the last of the 16, so a scan that stopped short of the recorded size
    // would miss it.
    p[15] = 1;
    FreeMemory(p);
    EXPECT_EQ(audit_.freed, 1);
    EXPECT_EQ(audit_.dirty, 1);
}

TEST_F(BignumWipe, EveryReleasedBlockIsZero) {
    using Parity = OperandSource::Parity;
    OperandSource src(30);
    // The + 4 keeps some trials even when the division gives 0, enough to reach both length ranges
    // and all three values of trial % 3.
    for (int trial = 0; trial < 60 / kOracleScale + 4; ++trial) {
        // Lengths on both sides of the Karatsuba threshold.
        const int32_t words = trial % 2 ? 1 + static_cast<int32_t>(src.Below(20)) : 51 + static_cast<int32_t>(src.Below(40));
        Bignum odd = src.AnyModulus(words, Parity::kOdd);
        Bignum even = src.AnyModulus(words, Parity::kEven);
        Bignum a = src.Value(words, trial % 3);
        Bignum b = src.Value(words / 2 + 1);
        Bignum e = src.Value(1 + static_cast<int32_t>(src.Below(3)));

        Bignum results[] = {
            BignumClone(a),
            BignumSum(a, b),
            BignumDifference(a, b),
            BignumProduct(a, b),
            BignumProductPlus(a, b, a),
            BignumRemainder(a, odd),
            BignumRemainder(a, even),
            BignumMulMod(a, b, odd),
            BignumMulMod(a, b, even),
            BignumPowMod(a, e, odd),
            BignumPowMod(a, e, even),
            BignumInverseMod(b, odd),   // may be null
            BignumInverseMod(b, even),  // may be null
            BignumFromBigEndian(reinterpret_cast<const unsigned char*>(a + 1), 4 * words),
            BignumPowerOfTwo(static_cast<int32_t>(src.Below(200))),
        };
        // Word 0 holds a number's length. A quotient needs no more words than the dividend and a
        // remainder no more than the modulus.
        Bignum q = BignumAlloc(static_cast<int32_t>(a[0]));
        Bignum r = BignumAlloc(static_cast<int32_t>(odd[0]));
        BignumDivide(a, odd, r, q);
        for (Bignum x : results) {
            // BignumDifference also returns null when a is smaller than b, so the null check is
            // not for the inverses alone.
            if (x) BignumRelease(x);
        }
        for (Bignum x : {q, r, a, b, e, odd, even}) BignumRelease(x);
    }
    // Without this lower bound, an observer that was never called would pass the dirty check
    // below.
    EXPECT_GT(audit_.freed, 1000);  // the audit saw the work
    EXPECT_EQ(audit_.dirty, 0) << "first: " << audit_.firstDirty;
    EXPECT_TRUE(audit_.live.empty()) << audit_.live.size() << " blocks never released";
}

TEST_F(BignumWipe, ResultsHaveTheirDocumentedAllocation) {
    // The observer also tells each result's allocated words (L + 1 at
    // creation), so the allocation rules are checked alongside the lengths.
    using Parity = OperandSource::Parity;
    // Turns a block's byte size back into words less the length word: 24 bytes of 4-byte words
    // give 6 - 1 = 5. The lookup throws for a block that is no longer live, so call it before the
    // release.
    auto allocated = [this](const BignumWord* x) {
        return static_cast<int32_t>(audit_.live.at(const_cast<BignumWord*>(x)) / sizeof(BignumWord)) - 1;
    };
    OperandSource src(31);
    for (int trial = 0; trial < 200; ++trial) {
        Bignum a = src.Operand(70);
        Bignum b = src.Operand(70);
        Bignum c = src.Operand(src.Below(2) ? 10 : 150);
        Bignum m = src.AnyModulus(60, src.Below(2) ? Parity::kOdd : Parity::kEven);
        const int32_t la = static_cast<int32_t>(a[0]), lb = static_cast<int32_t>(b[0]);
        const int32_t lc = static_cast<int32_t>(c[0]), lm = static_cast<int32_t>(m[0]);
        const int32_t lmax = la > lb ? la : lb;

        Bignum sum = BignumSum(a, b);
        EXPECT_EQ(allocated(sum), lmax + 1);
        Bignum big = BignumSum(a, b);  // >= a, >= b
        Bignum diff = BignumDifference(big, b);
        ASSERT_NE(diff, nullptr);
        EXPECT_EQ(allocated(diff), (static_cast<int32_t>(big[0]) > lb ? static_cast<int32_t>(big[0]) : lb));
        Bignum p = BignumProduct(a, b);
        EXPECT_EQ(allocated(p), la + lb + 1);
        Bignum pp = BignumProductPlus(a, b, c);
        // With la = 3 and lb = 4 the product takes 8 words: an addend of 5 words leaves it at 8,
        // while one of 10 words raises it to 11.
        EXPECT_EQ(allocated(pp), lc >= la + lb + 1 ? lc + 1 : la + lb + 1);
        Bignum r = BignumRemainder(a, m);
        EXPECT_EQ(allocated(r), lm);
        Bignum mm = BignumMulMod(a, b, m);
        EXPECT_EQ(allocated(mm), lm);
        Bignum pm = BignumPowMod(a, src.Below(2) ? BignumOne : b, m);
        EXPECT_EQ(allocated(pm), lm);
        // a + 1 skips the length word, and the digits serve as plain input bytes. For la = 2 that
        // is 7 bytes, which round up to 2 words; the condition keeps la = 0 from giving a length
        // of -1.
        Bignum fb = BignumFromBigEndian(reinterpret_cast<const unsigned char*>(a + 1), 4 * la - 1 > 0 ? 4 * la - 1 : 0);
        EXPECT_EQ(allocated(fb), la);  // ceil((4 La - 1) / 4)
        for (Bignum x : {sum, big, diff, p, pp, r, mm, pm, fb, a, b, c, m}) BignumRelease(x);
    }
}

// 2^100 - 2^101 is negative, so no result is returned; the empty map then shows that any block
// taken on the way was given back.
TEST_F(BignumWipe, ANullDifferenceLeavesNothingBehind) {
    Bignum a = BignumPowerOfTwo(100);
    Bignum b = BignumPowerOfTwo(101);
    EXPECT_EQ(BignumDifference(a, b), nullptr);
    BignumRelease(a);
    BignumRelease(b);
    EXPECT_EQ(audit_.dirty, 0);
    EXPECT_TRUE(audit_.live.empty());
}

}  // namespace
