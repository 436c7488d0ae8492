/*
 * Checks a balanced search tree that holds pointers to elements it does not own, orders them with
 * a caller's comparator and keeps subtree counts for lookup by position. The tests change the tree
 * and a std::set side by side, and CheckTree compares the two, using CheckNode to verify the node
 * structure. The elements come from a Pool, which has to outlive the tree's use of them. Fixed
 * seeds drive the random runs.
 */
#include "agent/counted_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Elements are pointers into a fixed array of ints; the order is the ints'.
int CompareInts(const void* a, const void* b) {
    // Compared instead of subtracted, because x - y can overflow for values far apart.
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Slot i holds the value i, so an address also tells the value. The vector gets its size once and
// must not grow afterwards, or the pointers held by a tree would dangle.
struct Pool {
    explicit Pool(int n) : values(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = i;
    }
    int* at(int i) { return &values[static_cast<size_t>(i)]; }
    std::vector<int> values;
};

// A node has three element slots and four for kids. The count stops at the first null, so a gap
// such as {a, null, b} counts as 1, and CheckNode then reports the filled slot behind it.
int Elements(const CountedTreeNode* n) {
    int k = 0;
    while (k < 3 && n->elems[k]) ++k;
    return k;
}

// Checks every structural invariant of the subtree under n; returns its
// element count and appends its elements in order to out. leafDepth is the
// depth of the first leaf met (-1 until then).
int CheckNode(const CountedTreeNode* n, const CountedTreeNode* parent, int depth, int* leafDepth,
              std::vector<const int*>* out) {
    EXPECT_EQ(n->parent, parent);
    int k = Elements(n);
    EXPECT_GE(k, 1);
    for (int i = k; i < 3; ++i) EXPECT_EQ(n->elems[i], nullptr) << "elements fill from slot 0";
    // The first kid alone decides; the loop below then insists that a leaf has no other kid and no
    // count left over.
    bool leaf = n->kids[0] == nullptr;
    int total = k;
    if (leaf) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(n->kids[i], nullptr);
            EXPECT_EQ(n->counts[i], 0);
        }
        if (*leafDepth < 0) *leafDepth = depth;
        EXPECT_EQ(depth, *leafDepth) << "all leaves at one depth";
        for (int i = 0; i < k; ++i) out->push_back(static_cast<const int*>(n->elems[i]));
        return total;
    }
    // Visits kid i before element i, which yields sorted order. In a node with two elements and
    // kids holding 1, 2 and 3 elements, counts must be {1, 2, 3, 0} and the returned total is 8.
    for (int i = 0; i <= k; ++i) {
        EXPECT_NE(n->kids[i], nullptr) << "k elements, k+1 kids";
        // EXPECT_NE records the failure but goes on, so this return keeps the recursion from
        // following a null kid.
        if (!n->kids[i]) return total;
        int below = CheckNode(n->kids[i], n, depth + 1, leafDepth, out);
        EXPECT_EQ(n->counts[i], below) << "counts[" << i << "]";
        total += below;
        if (i < k) out->push_back(static_cast<const int*>(n->elems[i]));
    }
    for (int i = k + 1; i < 4; ++i) {
        EXPECT_EQ(n->kids[i], nullptr);
        EXPECT_EQ(n->counts[i], 0);
    }
    return total;
}

// The tree holds exactly expected (sorted, distinct), every invariant holds,
// and position lookup agrees with the in-order walk.
void CheckTree(const CountedTree* tree, const std::set<int>& expected) {
    std::vector<const int*> inOrder;
    if (!tree->root) {
        // An empty tree is a null root; CheckNode accepts no node without an element.
        EXPECT_TRUE(expected.empty());
    } else {
        int leafDepth = -1;
        int total = CheckNode(tree->root, nullptr, 0, &leafDepth, &inOrder);
        EXPECT_EQ(total, static_cast<int>(expected.size()));
    }
    // ASSERT, because the loop indexes inOrder by the size of expected. It leaves only this
    // function, which is why the callers look at HasFailure themselves.
    ASSERT_EQ(inOrder.size(), expected.size());
    size_t i = 0;
    for (int v : expected) {
        EXPECT_EQ(*inOrder[i], v) << "sort order at " << i;
        EXPECT_EQ(CountedTreeElementAt(tree, static_cast<int>(i)), inOrder[i]) << "position " << i;
        ++i;
    }
    EXPECT_EQ(CountedTreeCount(tree), static_cast<int>(expected.size()));
    EXPECT_EQ(CountedTreeElementAt(tree, static_cast<int>(expected.size())), nullptr);
    EXPECT_EQ(CountedTreeElementAt(tree, -1), nullptr);
}

TEST(CountedTree, EmptyTreeHasNothingAnywhere) {
    CountedTree* tree = CreateCountedTree(CompareInts);
    int probe = 3;
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_EQ(CountedTreeCount(tree), 0);
    for (int i : {-5, -1, 0, 1, 100}) EXPECT_EQ(CountedTreeElementAt(tree, i), nullptr);
    EXPECT_EQ(CountedTreeFind(tree, &probe, nullptr), nullptr);
    CountedTreeDelete(tree, &probe);
    EXPECT_EQ(tree->root, nullptr);
    FreeCountedTree(tree);
}

// The values a and b are equal but lie at different addresses, so the pointer returned shows which
// one the tree holds. A result other than the pointer passed in tells the caller that its element
// was not added.
TEST(CountedTree, EqualElementReturnsTheHeldOne) {
    CountedTree* tree = CreateCountedTree(CompareInts);
    int a = 7, b = 7, c = 9;
    EXPECT_EQ(CountedTreeAdd(tree, &a), &a);
    EXPECT_EQ(CountedTreeAdd(tree, &c), &c);
    EXPECT_EQ(CountedTreeAdd(tree, &b), &a) << "duplicate gives the element already held";
    EXPECT_EQ(CountedTreeCount(tree), 2);
    EXPECT_EQ(CountedTreeFind(tree, &b, nullptr), &a);
    // Deleting by an equal element removes the held one.
    CountedTreeDelete(tree, &b);
    EXPECT_EQ(CountedTreeCount(tree), 1);
    EXPECT_EQ(CountedTreeElementAt(tree, 0), &c);
    FreeCountedTree(tree);
}

// Ascending adds always go to the right edge, so splits gather there; the shuffled deletes then
// take elements from everywhere until the root is gone.
TEST(CountedTree, AscendingThousandThenScrambledDeletes) {
    Pool pool(1001);
    CountedTree* tree = CreateCountedTree(CompareInts);
    std::set<int> held;
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(CountedTreeAdd(tree, pool.at(i)), pool.at(i));
        held.insert(i);
        CheckTree(tree, held);
        // Stops at the first broken state, as every later step would report it again.
        if (HasFailure()) break;
    }
    std::vector<int> order(held.begin(), held.end());
    std::mt19937 rng(1234);
    std::shuffle(order.begin(), order.end(), rng);
    for (int v : order) {
        CountedTreeDelete(tree, pool.at(v));
        held.erase(v);
        CheckTree(tree, held);
        if (HasFailure()) break;
    }
    EXPECT_EQ(tree->root, nullptr);
    FreeCountedTree(tree);
}

TEST(CountedTree, DeletingAnAbsentElementChangesNothing) {
    Pool pool(64);
    CountedTree* tree = CreateCountedTree(CompareInts);
    std::set<int> held;
    for (int i = 0; i < 64; i += 2) {
        CountedTreeAdd(tree, pool.at(i));
        held.insert(i);
    }
    // The odd values fall between two held ones, or, for 63, after the last, so the search for an
    // absent element ends at many different places.
    for (int i = 1; i < 64; i += 2) {
        CountedTreeDelete(tree, pool.at(i));
        CheckTree(tree, held);
    }
    int outside = 1000;
    CountedTreeDelete(tree, &outside);
    CheckTree(tree, held);
    FreeCountedTree(tree);
}

TEST(CountedTree, EmptyingByPositionZero) {
    Pool pool(300);
    CountedTree* tree = CreateCountedTree(CompareInts);
    std::set<int> held;
    for (int i = 299; i >= 0; --i) {
        CountedTreeAdd(tree, pool.at(i));
        held.insert(i);
    }
    CheckTree(tree, held);
    while (void* first = CountedTreeElementAt(tree, 0)) {
        // Compared before the delete, while the smallest value is still in the set. Removing
        // position 0 each time drains the tree from its left edge.
        EXPECT_EQ(*static_cast<int*>(first), *held.begin());
        CountedTreeDelete(tree, first);
        held.erase(held.begin());
        CheckTree(tree, held);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(tree->root, nullptr);
    FreeCountedTree(tree);
}

// Long random runs of adds (duplicates included) and deletes (absent ones
// included), checked after every step.
class CountedTreeRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(CountedTreeRandom, InvariantsHoldAfterEveryStep) {
    const int kValues = 400;
    const int kSteps = 6000;
    Pool pool(kValues);
    Pool duplicates(kValues);  // equal values at other addresses
    CountedTree* tree = CreateCountedTree(CompareInts);
    std::set<int> held;
    std::mt19937 rng(GetParam());
    std::uniform_int_distribution<int> value(0, kValues - 1);
    // Phases that favour growth, then shrinking, so that both deep trees and
    // repeated emptying are reached.
    for (int step = 0; step < kSteps; ++step) {
        // Steps 0 to 999 add with 70 percent probability, 1000 to 1999 with 30, and so on in turn
        // through six phases.
        int addPercent = (step / 1000) % 2 == 0 ? 70 : 30;
        int v = value(rng);
        if (static_cast<int>(rng() % 100) < addPercent) {
            // Has to be read before the add, because it decides which result is right: the pointer
            // passed in, or the equal element already there.
            bool fresh = held.count(v) == 0;
            int* e = (rng() & 1) ? pool.at(v) : duplicates.at(v);
            void* r = CountedTreeAdd(tree, e);
            if (fresh) {
                EXPECT_EQ(r, e);
                held.insert(v);
            } else {
                // Only the value is checked, since the held element may have come from either
                // pool.
                EXPECT_EQ(*static_cast<int*>(r), v);
                EXPECT_NE(CountedTreeFind(tree, e, nullptr), nullptr);
            }
        } else {
            // Always deletes with the address from pool, even when the held element came from
            // duplicates, so removal has to go by comparison and not by address.
            CountedTreeDelete(tree, pool.at(v));
            held.erase(v);
            EXPECT_EQ(CountedTreeFind(tree, pool.at(v), nullptr), nullptr);
        }
        CheckTree(tree, held);
        if (HasFailure()) {
            // Names the seed and the step, which is enough to find the failing operation again.
            ADD_FAILURE() << "seed " << GetParam() << " step " << step;
            break;
        }
    }
    FreeCountedTree(tree);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CountedTreeRandom, ::testing::Values(1u, 2u, 3u, 42u, 2024u, 99991u));

// A probe of another type: a decimal text compared with the held ints.
int CompareTextWithInt(const void* probe, const void* held) {
    // The two arguments have different types and cannot change places. The order must agree with
    // CompareInts, or the search would go down the wrong branch.
    int x = std::stoi(*static_cast<const std::string*>(probe));
    int y = *static_cast<const int*>(held);
    return x < y ? -1 : x > y ? 1 : 0;
}

TEST(CountedTree, FindWithForeignComparator) {
    Pool pool(200);
    CountedTree* tree = CreateCountedTree(CompareInts);
    for (int i = 0; i < 200; i += 3) CountedTreeAdd(tree, pool.at(i));
    for (int i = -2; i < 202; ++i) {
        std::string text = std::to_string(i);
        // The index is clamped because i runs from -2 to 201 and the pool ends at 199. For -2 this
        // looks up element 0, so own is compared only in the branch for held values.
        void* own = CountedTreeFind(tree, pool.at(std::clamp(i, 0, 199)), nullptr);
        void* foreign = CountedTreeFind(tree, &text, CompareTextWithInt);
        if (i >= 0 && i < 200 && i % 3 == 0) {
            EXPECT_EQ(foreign, pool.at(i));
            EXPECT_EQ(foreign, own);
        } else {
            EXPECT_EQ(foreign, nullptr) << i;
        }
    }
    FreeCountedTree(tree);
}

// The comparator receives the probe first and the held element second.
int g_probeFirstCalls = 0;
// Stands for a fixed key of 50 whatever the probe text says. With the arguments swapped, the text
// check would fail.
int ProbeFirst(const void* probe, const void* held) {
    ++g_probeFirstCalls;
    EXPECT_STREQ(static_cast<const char*>(probe), "probe");
    int y = *static_cast<const int*>(held);
    return 50 < y ? -1 : 50 > y ? 1 : 0;
}

TEST(CountedTree, ForeignComparatorGetsProbeFirst) {
    Pool pool(100);
    CountedTree* tree = CreateCountedTree(CompareInts);
    for (int i = 0; i < 100; ++i) CountedTreeAdd(tree, pool.at(i));
    g_probeFirstCalls = 0;
    EXPECT_EQ(CountedTreeFind(tree, "probe", ProbeFirst), pool.at(50));
    // Shows that the search used the comparator passed in and not the one the tree was created
    // with.
    EXPECT_GT(g_probeFirstCalls, 0);
    FreeCountedTree(tree);
}

TEST(CountedTree, FreeingAHeldTreeLeavesElementsAlone) {
    // The elements live inside one vector: freeing the tree must touch only
    // nodes (the sanitizer build would catch a free of an element).
    Pool pool(50);
    CountedTree* tree = CreateCountedTree(CompareInts);
    for (int i = 0; i < 50; ++i) CountedTreeAdd(tree, pool.at(i));
    FreeCountedTree(tree);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(*pool.at(i), i);
    // Freeing a null tree is allowed and does nothing.
    FreeCountedTree(nullptr);
}

}  // namespace
