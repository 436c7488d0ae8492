#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/agent_core.h"
#include "tests/agent/fake_agent_test.h"
#include "tests/agent/fake_key_algorithm.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "agent/user_key.h"

namespace {

using KeyStore = FakeAgentTest;

TEST_F(KeyStore, FindKeyAlgorithmMatchesExactNamesOnly) {
    EXPECT_EQ(FindKeyAlgorithm("ssh-rsa"), &kFakeRsa);
    EXPECT_EQ(FindKeyAlgorithm("ssh-dss"), &kFakeDss);
    // These miss a real name by case, by one byte more or by one byte less; "rsa2" and "dss" are
    // the second names in the fake tables, which must not match either.
    for (const char* other : {"SSH-RSA", "ssh-RSA", "Ssh-dss", "ssh-rsa ", "ssh-rsaX", "ssh-dss\n", "ssh-rs", "ssh-",
                              "", "rsa2", "dss", "ssh-ed25519"}) {
        EXPECT_EQ(FindKeyAlgorithm(other), nullptr) << '"' << other << '"';
    }
    EXPECT_EQ(FindKeyAlgorithm(nullptr), nullptr);
}

TEST_F(KeyStore, TestListCanBeRestored) {
    // The setter returns the list it replaces, and null selects the built-in kKeyAlgorithms.
    const KeyAlgorithm* const* previous = SetKeyAlgorithmListForTesting(nullptr);
    EXPECT_EQ(previous, kFakeAlgorithmList);
    // Each entry must be found as itself, so two entries sharing a name would fail here too.
    for (const KeyAlgorithm* const* a = kKeyAlgorithms; *a; ++a) EXPECT_EQ(FindKeyAlgorithm((*a)->name), *a);
    EXPECT_EQ(FindKeyAlgorithm("SSH-RSA"), nullptr);
    SetKeyAlgorithmListForTesting(kFakeAlgorithmList);
}

TEST_F(KeyStore, EmptyIdentityListIsFourZeroBytes) {
    EXPECT_EQ(IdentityList(), Bytes({0, 0, 0, 0}));
    CSingleLock lock(core->m_lock);
    unsigned char* list = core->BuildSsh2IdentityList(nullptr);  // the length is optional
    EXPECT_EQ(0, std::memcmp(list, "\0\0\0\0", 4));
    FreeMemory(list);
}

TEST_F(KeyStore, IdentityListInBlobOrderWithCommentsUpToTheirZero) {
    // Added rsa first: the dss key still lists first.
    Insert(MakeFakeKey(&kFakeRsa, "bbb", "rsa key"));
    // The explicit length of 8 keeps the zero byte and "here" in the key's comment; the list must
    // still carry just "cut".
    Insert(MakeFakeKey(&kFakeRsa, "aaa", std::string("cut\0here", 8)));
    Insert(MakeFakeKey(&kFakeDss, "zzz", ""));
    Bytes expected = Cat({U32(3),
                          Str(FakePublicBlob("ssh-dss", "zzz")), Str(std::string()),
                          Str(FakePublicBlob("ssh-rsa", "aaa")), Str(std::string("cut")),
                          Str(FakePublicBlob("ssh-rsa", "bbb")), Str(std::string("rsa key"))});
    EXPECT_EQ(IdentityList(), expected);
}

TEST_F(KeyStore, CompareSsh2KeysOrdersByUnsignedBlobBytesThenLength) {
    struct Case {
        const KeyAlgorithm* a;
        std::string aPayload;
        const KeyAlgorithm* b;
        std::string bPayload;
        int expected;  // sign
    };
    const Case cases[] = {
        {&kFakeDss, "zzzz", &kFakeRsa, "a", -1},      // the name decides first
        {&kFakeRsa, "abc", &kFakeRsa, "abd", -1},
        {&kFakeRsa, "abc", &kFakeRsa, "abc", 0},
        {&kFakeRsa, "\x7f", &kFakeRsa, "\x80", -1},   // bytes compare unsigned
        {&kFakeRsa, "\xff", &kFakeRsa, "\x01", 1},
        // Longer payload changes the length field first: 00 00 00 02 > 00 00 00 01.
        {&kFakeRsa, "ab", &kFakeRsa, "b", 1},
    };
    // Both orders are tried, and only signs are compared, since a comparison may return any
    // magnitude: 5 folds to 1 and -7 to -1.
    for (const Case& c : cases) {
        UserKey* a = MakeFakeKey(c.a, c.aPayload, "a");
        UserKey* b = MakeFakeKey(c.b, c.bPayload, "b");
        int ab = CompareSsh2Keys(a, b);
        int ba = CompareSsh2Keys(b, a);
        EXPECT_EQ((ab > 0) - (ab < 0), c.expected) << c.aPayload << " vs " << c.bPayload;
        EXPECT_EQ((ba > 0) - (ba < 0), -c.expected);
        DestroyUserKey(a);
        DestroyUserKey(b);
    }
}

TEST_F(KeyStore, BlobProbeFindsOnlyTheWholeBlob) {
    UserKey* key = MakeFakeKey(&kFakeRsa, "payload", "c");
    Insert(key);
    Bytes blob = FakePublicBlob("ssh-rsa", "payload");
    CSingleLock lock(core->m_lock);
    // The blob takes 4 + 7 + 4 + 7 = 22 bytes, so the probes run from 0 to 23 bytes.
    for (size_t n = 0; n <= blob.size() + 1; ++n) {
        // For the last probe min stops the copy at the blob's 22 bytes, and the push_back below
        // adds the 23rd.
        Bytes probeBytes(blob.begin(), blob.begin() + static_cast<long>(std::min(n, blob.size())));
        if (n > blob.size()) probeBytes.push_back(0);  // one byte more
        KeyBlobRef probe = {probeBytes.data(), static_cast<int>(probeBytes.size())};
        void* found = CountedTreeFind(core->m_ssh2Keys, &probe, CompareBlobWithSsh2Key);
        int c = CompareBlobWithSsh2Key(&probe, key);
        if (n == blob.size()) {
            EXPECT_EQ(found, key);
            EXPECT_EQ(c, 0);
        } else {
            EXPECT_EQ(found, nullptr) << "probe of " << n << " bytes";
            // A prefix of the blob sorts before the key, and the blob with a byte added sorts
            // after it.
            EXPECT_EQ(c < 0, n < blob.size());
        }
    }
}

TEST_F(KeyStore, RemoveAllKeysDestroysEveryKey) {
    // The number makes every payload distinct, so no insert meets an equal key; 20 keys go under
    // each algorithm.
    for (int i = 0; i < 40; ++i) Insert(MakeFakeKey(i % 2 ? &kFakeRsa : &kFakeDss, "k" + std::to_string(i), "c"));
    EXPECT_EQ(LiveFakeKeys(), 40);
    core->RemoveAllKeys();
    EXPECT_EQ(LiveFakeKeys(), 0);
    EXPECT_EQ(CountedTreeCount(core->m_ssh2Keys), 0);
    EXPECT_EQ(core->m_ssh2Keys->root, nullptr);
    core->RemoveAllKeys();  // on an empty list: nothing to do
}

TEST_F(KeyStore, DestroyUserKeyReleasesKeyDataThroughItsAlgorithm) {
    // This key is not inserted, so the test owns it and must destroy it itself.
    UserKey* key = MakeFakeKey(&kFakeDss, "x", "comment");
    EXPECT_EQ(LiveFakeKeys(), 1);
    DestroyUserKey(key);
    EXPECT_EQ(LiveFakeKeys(), 0);
    DestroyUserKey(nullptr);
}

// A staged set is seen by no request until it is swapped in whole; the set
// it replaces goes with the CStagedKeys that then holds it.
TEST_F(KeyStore, StagedKeysAreSwappedInWhole) {
    Insert(MakeFakeKey(&kFakeRsa, "old1", "old"));
    Insert(MakeFakeKey(&kFakeRsa, "old2", "old"));
    const Bytes oldList = IdentityList();
    {
        CStagedKeys staged;
        {
            CSingleLock lock(staged.Core().m_lock);
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(staged.Core().AddSsh2Key(MakeFakeKey(&kFakeDss, "new" + std::to_string(i), "new")),
                          kKeyAdded);
            }
        }
        EXPECT_EQ(IdentityList(), oldList);  // the staged keys are not served
        EXPECT_EQ(LiveFakeKeys(), 5);
        core->SwapKeys(staged.Core());
        EXPECT_EQ(CountedTreeCount(core->m_ssh2Keys), 3);
        EXPECT_EQ(CountedTreeCount(staged.Core().m_ssh2Keys), 2);  // the old ones, until staged goes
        EXPECT_EQ(LiveFakeKeys(), 5);
    }
    EXPECT_EQ(LiveFakeKeys(), 3);
    CSingleLock lock(core->m_lock);
    for (int i = 0; i < 3; ++i) {
        Bytes blob = FakePublicBlob("ssh-dss", "new" + std::to_string(i));
        KeyBlobRef probe = {blob.data(), static_cast<int>(blob.size())};
        EXPECT_NE(CountedTreeFind(core->m_ssh2Keys, &probe, CompareBlobWithSsh2Key), nullptr) << i;
    }
}

// Lists answered on another thread while sets are swapped in see one whole
// set or the other, never an empty or a partial one.
TEST_F(KeyStore, ListsDuringSwapsSeeWholeSets) {
    for (int i = 0; i < 4; ++i) Insert(MakeFakeKey(&kFakeRsa, "a" + std::to_string(i), "a"));
    // Each side goes on until it has done its share and the other side has
    // done its own, so that the lists overlap the swaps (the bounds only
    // guard against a scheduler that starves one side).
    constexpr int kLists = 100;
    constexpr int kSwaps = 50;
    std::atomic<bool> listed{false};
    std::atomic<bool> swapped{false};
    std::vector<uint32_t> counts;  // the lister's until it is joined
    std::thread lister([&] {
        for (int i = 0; (i < kLists || !swapped) && i < 20000; ++i) {
            unsigned char buffer[kAgentMaxMessageLength] = {0, 0, 0, 1, 11};
            EXPECT_GT(core->AnswerRequest(buffer, sizeof buffer), 9);
            counts.push_back(uint32_t(buffer[5]) << 24 | uint32_t(buffer[6]) << 16 | uint32_t(buffer[7]) << 8 |
                             buffer[8]);
            if (i + 1 == kLists) listed = true;
        }
        listed = true;
    });
    // Sets of 7 and 4 keys swapped in turn.
    int rounds = 0;
    for (; (rounds < kSwaps || !listed) && rounds < 5000; ++rounds) {
        CStagedKeys staged;
        const int n = rounds % 2 ? 4 : 7;
        for (int i = 0; i < n; ++i) {
            CSingleLock lock(staged.Core().m_lock);
            staged.Core().AddSsh2Key(MakeFakeKey(&kFakeRsa, std::to_string(rounds) + "/" + std::to_string(i), "b"));
        }
        core->SwapKeys(staged.Core());
        if (rounds + 1 == kSwaps) swapped = true;
    }
    swapped = true;
    lister.join();
    ASSERT_GE(counts.size(), size_t(kLists));
    for (uint32_t count : counts) EXPECT_TRUE(count == 4 || count == 7) << count << " keys listed";
    std::printf("    %d swaps during %zu lists\n", rounds, counts.size());
}

TEST_F(KeyStore, LockIsRecursive) {
    CSingleLock outer(core->m_lock);
    CSingleLock inner(core->m_lock);
    // With a lock that did not nest, this thread would wait for itself.
    core->RemoveAllKeys();  // takes it a third time
}

}  // namespace
