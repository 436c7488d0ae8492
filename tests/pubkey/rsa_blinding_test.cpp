// The RSA private operation's per-key state: the blinding pair squared for
// each use stays exact over many operations, a later operation takes no
// inverse, a record whose numbers change gets a new state, and an operation
// that finds the state in use makes one of its own.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <thread>
#include <utility>
#include <vector>

#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_private_state.h"
#include "tests/support/rsa_test_support.h"

namespace {

// True when RsaPrivateOperation gives input^d mod n for a random input.
bool ExactOnce(const OsslRsa& ossl, const RsaKey* key) {
    BnPtr input(BN_new());
    BN_rand_range(input.get(), ossl.n.get());
    Bignum in = ToBignum(input.get());
    Bignum out = RsaPrivateOperation(in, key);
    const bool exact = out != nullptr && BN_cmp(FromBignum(out).get(), OsslRsaRawPrivate(ossl, input.get()).get()) == 0;
    if (out != nullptr) BignumRelease(out);
    BignumRelease(in);
    return exact;
}

TEST(RsaBlinding, ManyOperationsInARowStayExact) {
    // 1056 bits: primes of 528 bits, 17 words, an odd count (the limbs'
    // other form); 1023: primes of unequal lengths.
    for (int bits : {1023, 1024, 1056, 2048, 3072}) {
        const OsslRsa& ossl = CachedRsa(bits);
        RsaKey* key = RsaKeyFromOssl(ossl);
        if (bits == 1056) {
            ASSERT_EQ(key->p[0] % 2, 1u) << "an odd word count";
        }
        const int operations = bits > 2048 ? 8 : 40;
        for (int i = 0; i < operations; ++i) ASSERT_TRUE(ExactOnce(ossl, key)) << bits << " bits, operation " << i;
        ASSERT_NE(key->privateState, nullptr);
        ReleaseRsaKey(key);
    }
}

// Counts the blocks the helpers hand out.
int g_allocations = 0;
void CountAlloc(void*, size_t) { ++g_allocations; }
void IgnoreFree(void*) {}
const MemoryObserver kCounter = {CountAlloc, IgnoreFree};

TEST(RsaBlinding, LaterOperationsTakeNoInverse) {
    const OsslRsa& ossl = CachedRsa(2048);
    RsaKey* key = RsaKeyFromOssl(ossl);
    BnPtr input(BN_new());
    BN_rand_range(input.get(), ossl.n.get());
    Bignum in = ToBignum(input.get());
    int counts[2];
    for (int& count : counts) {
        g_allocations = 0;
        SetMemoryObserver(&kCounter);
        Bignum out = RsaPrivateOperation(in, key);
        SetMemoryObserver(nullptr);
        count = g_allocations;
        ASSERT_NE(out, nullptr);
        BignumRelease(out);
    }
    // The first makes the state: the blinding stream, Euclid's inverse (a
    // few thousand blocks), the contexts, the exponent halves. A later one
    // only works in the state: its temporaries and the result.
    EXPECT_GT(counts[0], 200);
    EXPECT_LT(counts[1], 40);
    BignumRelease(in);
    ReleaseRsaKey(key);
}

TEST(RsaBlinding, ReplacedNumbersGetANewState) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = RsaKeyFromOssl(ossl);
    ASSERT_TRUE(ExactOnce(ossl, key));
    // The primes exchanged and iqmp replaced in the record (no check run):
    // the state of the old numbers must not be used.
    std::swap(key->p, key->q);
    BignumRelease(key->iqmp);
    BN_CTX* ctx = BN_CTX_new();
    BnPtr iqmp(BN_mod_inverse(nullptr, ossl.p.get(), ossl.q.get(), ctx));
    BN_CTX_free(ctx);
    key->iqmp = ToBignum(iqmp.get());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ExactOnce(ossl, key));
    // RsaCheckKey exchanges them back and drops the state.
    ASSERT_TRUE(RsaCheckKey(key));
    EXPECT_EQ(key->privateState, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ExactOnce(ossl, key));
    ReleaseRsaKey(key);
}

TEST(RsaBlinding, AStateInUseIsLeftAlone) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = RsaKeyFromOssl(ossl);
    ASSERT_TRUE(ExactOnce(ossl, key));
    RsaPrivateState* s = key->privateState;
    ASSERT_NE(s, nullptr);
    const std::vector<BignumWord> pair(s->blindP, s->blindP + s->cp.len);
    ASSERT_FALSE(s->busy.test_and_set());  // as another operation would hold it
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ExactOnce(ossl, key));
    EXPECT_EQ(key->privateState, s);
    EXPECT_EQ(std::vector<BignumWord>(s->blindP, s->blindP + s->cp.len), pair) << "the pair was not advanced";
    s->busy.clear();
    EXPECT_TRUE(ExactOnce(ossl, key));
    EXPECT_NE(std::vector<BignumWord>(s->blindP, s->blindP + s->cp.len), pair) << "the pair is squared after use";
    ReleaseRsaKey(key);
}

TEST(RsaBlinding, ThreadsSigningWithOneKey) {
    const OsslRsa& ossl = CachedRsa(1024);
    RsaKey* key = RsaKeyFromOssl(ossl);
    std::vector<std::thread> threads;
    std::vector<int> exact(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) exact[t] += ExactOnce(ossl, key) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(exact[t], 15) << "thread " << t;
    ReleaseRsaKey(key);
}

}  // namespace
