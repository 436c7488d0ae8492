// CountedTree: a sorted container of opaque element pointers, a B-tree of
// order 4 (2-3-4 tree) whose nodes also record how many elements lie under
// each child, so that the element at any position is reached in time
// proportional to the height.
//
// The tree never copies, owns or frees its elements; it owns only its nodes.
// It has no lock of its own: callers serialise every use (the key lists are
// used only under the agent lock). No operation fails; node allocation ends
// the process on exhaustion (memory.h).
#ifndef KEYFERRY_AGENT_COUNTED_TREE_H
#define KEYFERRY_AGENT_COUNTED_TREE_H

// Negative, zero or positive as a sorts before, equal to or after b.
typedef int (*CountedTreeCompare)(const void* a, const void* b);

// One node. Invariants: 1 to 3 elements, filled from elems[0] in ascending
// order, empty slots null; a leaf has no kids; an inner node with k elements
// has exactly kids[0..k]; counts[i] is the number of elements in the whole
// subtree under kids[i] (0 where kids[i] is null); all leaves lie at the same
// depth; everything under kids[i] sorts before elems[i], everything under
// kids[i+1] after it.
struct CountedTreeNode {
    CountedTreeNode* parent;  // null for the root
    CountedTreeNode* kids[4];
    int counts[4];
    void* elems[3];
};

struct CountedTree {
    CountedTreeNode* root;  // null when empty
    CountedTreeCompare compare;
};

// A new empty tree ordered by compare (non-null). Released with
// FreeCountedTree.
CountedTree* CreateCountedTree(CountedTreeCompare compare);

// Frees every node and the tree record; the elements are left alone (the
// caller empties the tree first when it owns them). Null does nothing.
void FreeCountedTree(CountedTree* tree);

// Inserts element (non-null) in order and returns it; when a held element
// compares equal, returns that one and leaves the tree unchanged.
void* CountedTreeAdd(CountedTree* tree, void* element);

// The number of elements held.
int CountedTreeCount(const CountedTree* tree);

// The element with index elements before it in sort order; null when index
// is negative or not below the count.
void* CountedTreeElementAt(const CountedTree* tree, int index);

// The held element that compares equal to probe, or null. compare is called
// as compare(probe, held), so the probe may be of another type than the
// elements; null compare means the tree's own function.
void* CountedTreeFind(const CountedTree* tree, const void* probe, CountedTreeCompare compare);

// Removes the held element that compares equal to element under the tree's
// own function (the held one, which need not be element itself); nothing
// happens when none does. The element itself is not freed.
void CountedTreeDelete(CountedTree* tree, const void* element);

#endif
