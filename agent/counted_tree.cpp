#include "agent/counted_tree.h"

#include "framework/base/memory.h"

namespace {

CountedTreeNode* NewNode() {
    CountedTreeNode* n = AllocArrayOf<CountedTreeNode>(1);
    n->parent = nullptr;
    for (int i = 0; i < 4; ++i) {
        n->kids[i] = nullptr;
        n->counts[i] = 0;
    }
    for (int i = 0; i < 3; ++i) n->elems[i] = nullptr;
    return n;
}

int ElementCount(const CountedTreeNode* n) {
    return n->elems[2] ? 3 : n->elems[1] ? 2 : n->elems[0] ? 1 : 0;
}

bool IsLeaf(const CountedTreeNode* n) { return n->kids[0] == nullptr; }

// Elements in the whole subtree under n (0 for none).
int SubtreeCount(const CountedTreeNode* n) {
    if (!n) return 0;
    return n->counts[0] + n->counts[1] + n->counts[2] + n->counts[3] + ElementCount(n);
}

int ChildIndex(const CountedTreeNode* parent, const CountedTreeNode* child) {
    int i = 0;
    while (i < 3 && parent->kids[i] != child) ++i;
    return i;
}

// Hangs kid (possibly null) at slot i of n; its count is taken from the kid,
// whose own counts are complete.
void SetKid(CountedTreeNode* n, int i, CountedTreeNode* kid) {
    n->kids[i] = kid;
    n->counts[i] = SubtreeCount(kid);
    if (kid) kid->parent = n;
}

// Replaces kids[i] of n by left, e, right (the outcome of an insertion or a
// split below), splitting n and its ancestors as long as they overflow, then
// brings the counts on the path to the root up to date.
void InsertIntoNode(CountedTree* tree, CountedTreeNode* n, int i, CountedTreeNode* left, void* e,
                    CountedTreeNode* right) {
    for (;;) {
        int k = ElementCount(n);
        if (k < 3) {
            for (int j = k; j > i; --j) n->elems[j] = n->elems[j - 1];
            for (int j = k + 1; j > i + 1; --j) {
                n->kids[j] = n->kids[j - 1];
                n->counts[j] = n->counts[j - 1];
            }
            n->elems[i] = e;
            SetKid(n, i, left);
            SetKid(n, i + 1, right);
            break;
        }

        // Four elements and five subtrees in order.
        void* elems[4];
        CountedTreeNode* kids[5];
        for (int j = 0; j < i; ++j) {
            elems[j] = n->elems[j];
            kids[j] = n->kids[j];
        }
        elems[i] = e;
        kids[i] = left;
        kids[i + 1] = right;
        for (int j = i; j < 3; ++j) {
            elems[j + 1] = n->elems[j];
            kids[j + 2] = n->kids[j + 1];
        }

        // The first two go to a new node, the fourth stays, the third moves up.
        CountedTreeNode* m = NewNode();
        m->elems[0] = elems[0];
        m->elems[1] = elems[1];
        SetKid(m, 0, kids[0]);
        SetKid(m, 1, kids[1]);
        SetKid(m, 2, kids[2]);
        for (int j = 0; j < 4; ++j) {
            n->kids[j] = nullptr;
            n->counts[j] = 0;
        }
        n->elems[0] = elems[3];
        n->elems[1] = nullptr;
        n->elems[2] = nullptr;
        SetKid(n, 0, kids[3]);
        SetKid(n, 1, kids[4]);

        CountedTreeNode* parent = n->parent;
        if (!parent) {
            CountedTreeNode* root = NewNode();
            root->elems[0] = elems[2];
            SetKid(root, 0, m);
            SetKid(root, 1, n);
            tree->root = root;
            return;  // every count below the new root is complete
        }
        i = ChildIndex(parent, n);
        left = m;
        e = elems[2];
        right = n;
        n = parent;
    }
    for (CountedTreeNode* c = n; c->parent; c = c->parent) {
        CountedTreeNode* p = c->parent;
        p->counts[ChildIndex(p, c)] = SubtreeCount(c);
    }
}

// Merges kids[j], elems[j] and kids[j+1] of n into kids[j] (together at most
// three elements) and frees kids[j+1]. Counts keep describing the elements
// held. A root left without elements is replaced by the merged node.
CountedTreeNode* MergeKids(CountedTree* tree, CountedTreeNode* n, int j) {
    CountedTreeNode* left = n->kids[j];
    CountedTreeNode* right = n->kids[j + 1];
    int lk = ElementCount(left);
    int rk = ElementCount(right);
    left->elems[lk] = n->elems[j];
    for (int t = 0; t < rk; ++t) left->elems[lk + 1 + t] = right->elems[t];
    for (int t = 0; t <= rk; ++t) {
        CountedTreeNode* kid = right->kids[t];
        left->kids[lk + 1 + t] = kid;
        left->counts[lk + 1 + t] = right->counts[t];
        if (kid) kid->parent = left;
    }
    FreeMemory(right);

    int nk = ElementCount(n);
    for (int t = j; t < nk - 1; ++t) n->elems[t] = n->elems[t + 1];
    n->elems[nk - 1] = nullptr;
    for (int t = j + 1; t < nk; ++t) {
        n->kids[t] = n->kids[t + 1];
        n->counts[t] = n->counts[t + 1];
    }
    n->kids[nk] = nullptr;
    n->counts[nk] = 0;
    n->counts[j] = SubtreeCount(left);

    if (nk == 1) {  // only the root may hold a single element here
        tree->root = left;
        left->parent = nullptr;
        FreeMemory(n);
    }
    return left;
}

// Gives kids[j] of n (holding one element) a second one, by a move from a
// sibling with two or more or by a merge. *index is the position sought
// inside that child and is kept pointing at the same element. Returns the
// node that now holds the child's elements.
CountedTreeNode* FillChild(CountedTree* tree, CountedTreeNode* n, int j, int* index) {
    CountedTreeNode* child = n->kids[j];
    int nk = ElementCount(n);
    if (j > 0 && ElementCount(n->kids[j - 1]) >= 2) {
        CountedTreeNode* sibling = n->kids[j - 1];
        int sk = ElementCount(sibling);
        child->elems[1] = child->elems[0];
        child->kids[2] = child->kids[1];
        child->counts[2] = child->counts[1];
        child->kids[1] = child->kids[0];
        child->counts[1] = child->counts[0];
        child->elems[0] = n->elems[j - 1];
        CountedTreeNode* moved = sibling->kids[sk];
        int movedCount = sibling->counts[sk];
        child->kids[0] = moved;
        child->counts[0] = movedCount;
        if (moved) moved->parent = child;
        n->elems[j - 1] = sibling->elems[sk - 1];
        sibling->elems[sk - 1] = nullptr;
        sibling->kids[sk] = nullptr;
        sibling->counts[sk] = 0;
        n->counts[j - 1] -= movedCount + 1;
        n->counts[j] += movedCount + 1;
        *index += movedCount + 1;
        return child;
    }
    if (j < nk && ElementCount(n->kids[j + 1]) >= 2) {
        CountedTreeNode* sibling = n->kids[j + 1];
        int sk = ElementCount(sibling);
        child->elems[1] = n->elems[j];
        CountedTreeNode* moved = sibling->kids[0];
        int movedCount = sibling->counts[0];
        child->kids[2] = moved;
        child->counts[2] = movedCount;
        if (moved) moved->parent = child;
        n->elems[j] = sibling->elems[0];
        for (int t = 0; t < sk - 1; ++t) sibling->elems[t] = sibling->elems[t + 1];
        sibling->elems[sk - 1] = nullptr;
        for (int t = 0; t < sk; ++t) {
            sibling->kids[t] = sibling->kids[t + 1];
            sibling->counts[t] = sibling->counts[t + 1];
        }
        sibling->kids[sk] = nullptr;
        sibling->counts[sk] = 0;
        n->counts[j] += movedCount + 1;
        n->counts[j + 1] -= movedCount + 1;
        return child;
    }
    if (j > 0) {
        *index += n->counts[j - 1] + 1;
        return MergeKids(tree, n, j - 1);
    }
    return MergeKids(tree, n, 0);
}

// Removes the element at index (0 <= index < count), descending from the
// root so that every node entered below it holds at least two elements.
void DeleteAt(CountedTree* tree, int index) {
    CountedTreeNode* n = tree->root;
    for (;;) {
        int k = ElementCount(n);
        int j = 0;
        bool here = false;
        for (; j < k; ++j) {
            if (index < n->counts[j]) break;
            if (index == n->counts[j]) {
                here = true;
                break;
            }
            index -= n->counts[j] + 1;
        }

        if (IsLeaf(n)) {
            // In a leaf every count is 0, so the scan stopped at elems[index].
            for (int t = j; t < k - 1; ++t) n->elems[t] = n->elems[t + 1];
            n->elems[k - 1] = nullptr;
            if (k == 1) {  // the root leaf held only this element
                FreeMemory(n);
                tree->root = nullptr;
                return;
            }
            for (CountedTreeNode* c = n; c->parent; c = c->parent) {
                CountedTreeNode* p = c->parent;
                p->counts[ChildIndex(p, c)] -= 1;
            }
            return;
        }

        if (here) {
            CountedTreeNode* left = n->kids[j];
            CountedTreeNode* right = n->kids[j + 1];
            if (ElementCount(left) >= 2) {
                // Take the predecessor's place, then delete the predecessor.
                const CountedTreeNode* m = left;
                while (!IsLeaf(m)) m = m->kids[ElementCount(m)];
                n->elems[j] = m->elems[ElementCount(m) - 1];
                index = n->counts[j] - 1;
                n = left;
            } else if (ElementCount(right) >= 2) {
                const CountedTreeNode* m = right;
                while (!IsLeaf(m)) m = m->kids[0];
                n->elems[j] = m->elems[0];
                index = 0;
                n = right;
            } else {
                index = n->counts[j];  // the separator's place in the merged node
                n = MergeKids(tree, n, j);
            }
            continue;
        }

        if (ElementCount(n->kids[j]) == 1) {
            n = FillChild(tree, n, j, &index);
        } else {
            n = n->kids[j];
        }
    }
}

// Position of the held element equal to element, or -1.
int IndexOf(const CountedTree* tree, const void* element) {
    int base = 0;
    const CountedTreeNode* n = tree->root;
    while (n) {
        int k = ElementCount(n);
        int before = 0;
        int j = 0;
        for (; j < k; ++j) {
            int c = tree->compare(element, n->elems[j]);
            if (c < 0) break;
            if (c == 0) return base + before + n->counts[j];
            before += n->counts[j] + 1;
        }
        base += before;
        n = n->kids[j];
    }
    return -1;
}

void FreeNodes(CountedTreeNode* n) {
    if (!n) return;
    for (int i = 0; i < 4; ++i) FreeNodes(n->kids[i]);  // depth is the tree's height
    FreeMemory(n);
}

}  // namespace

CountedTree* CreateCountedTree(CountedTreeCompare compare) {
    CountedTree* tree = AllocArrayOf<CountedTree>(1);
    tree->root = nullptr;
    tree->compare = compare;
    return tree;
}

void FreeCountedTree(CountedTree* tree) {
    if (!tree) return;
    FreeNodes(tree->root);
    FreeMemory(tree);
}

void* CountedTreeAdd(CountedTree* tree, void* element) {
    if (!tree->root) {
        tree->root = NewNode();
        tree->root->elems[0] = element;
        return element;
    }
    CountedTreeNode* n = tree->root;
    int i;
    for (;;) {
        int k = ElementCount(n);
        for (i = 0; i < k; ++i) {
            int c = tree->compare(element, n->elems[i]);
            if (c < 0) break;
            if (c == 0) return n->elems[i];
        }
        if (!n->kids[i]) break;
        n = n->kids[i];
    }
    InsertIntoNode(tree, n, i, nullptr, element, nullptr);
    return element;
}

int CountedTreeCount(const CountedTree* tree) { return SubtreeCount(tree->root); }

void* CountedTreeElementAt(const CountedTree* tree, int index) {
    if (index < 0 || index >= CountedTreeCount(tree)) return nullptr;
    const CountedTreeNode* n = tree->root;
    while (n) {
        int k = ElementCount(n);
        int j = 0;
        for (; j < k; ++j) {
            if (index < n->counts[j]) break;
            if (index == n->counts[j]) return n->elems[j];
            index -= n->counts[j] + 1;
        }
        n = n->kids[j];
    }
    return nullptr;  // unreachable while the counts are right
}

void* CountedTreeFind(const CountedTree* tree, const void* probe, CountedTreeCompare compare) {
    if (!compare) compare = tree->compare;
    const CountedTreeNode* n = tree->root;
    while (n) {
        int k = ElementCount(n);
        int j = 0;
        for (; j < k; ++j) {
            int c = compare(probe, n->elems[j]);
            if (c < 0) break;
            if (c == 0) return n->elems[j];
        }
        n = n->kids[j];
    }
    return nullptr;
}

void CountedTreeDelete(CountedTree* tree, const void* element) {
    int index = IndexOf(tree, element);
    if (index >= 0) DeleteAt(tree, index);
}
