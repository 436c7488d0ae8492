// The two-pass builder behind both identity list bodies (SSH-2 and SSH-1).
// Internal to the agent core.
#ifndef KEYFERRY_AGENT_IDENTITY_LIST_H
#define KEYFERRY_AGENT_IDENTITY_LIST_H

#include <cstdint>

#include "agent/counted_tree.h"
#include "agent/key_constraints.h"
#include "agent/key_types.h"

// The public part of one key as its list entry starts: a new block
// (FreeMemory) and its length. Must give the same bytes every time.
typedef unsigned char* (*IdentityPublicPart)(const void* key, int32_t* length);
// The key's comment, or null for none.
typedef const char* (*IdentityComment)(const void* key);

// uint32 count, then per key in list order the public part (preceded by its
// uint32 length when asString is set), uint32 comment length and the
// comment up to its first zero byte. The first pass sums the exact length
// (in 64 bits, so nothing wraps; a list above the allocation limit is an
// exhaustion), the second fills exactly that much. A new block owned by the
// caller; its length goes to *length when length is non-null. The caller
// holds the lock that guards keys.
unsigned char* BuildIdentityList(CountedTree* keys, IdentityPublicPart publicPart, bool asString,
                                 IdentityComment comment, int* length);

// Adds key to keys unless an equal key is held (the list's own order) or
// the identity list body, as BuildIdentityList writes it, would then be
// longer than one reply can carry: kAgentMaxStreamMessageLength minus the
// five-byte header. On any result but kKeyAdded the list is unchanged and
// the key stays the caller's. The caller holds the lock that guards keys.
KeyAddResult AddWithinReplyLimit(CountedTree* keys, void* key, IdentityPublicPart publicPart, bool asString,
                                 IdentityComment comment);

// As AddWithinReplyLimit, except for a key equal to one held: then the
// result is kKeyReplaced with the held record in *held (nothing is changed:
// the caller moves the comment and constraints over) when the list still
// fits one reply with the held key's entry as key's would be, and
// kKeyListFull when it would not.
KeyAddResult AddOrFindWithinReplyLimit(CountedTree* keys, void* key, IdentityPublicPart publicPart, bool asString,
                                       IdentityComment comment, void** held);

// AddOrFindWithinReplyLimit for a key record (UserKey or RsaKey) with its
// constraints, applied before it is in the list. On kKeyReplaced the held
// record takes key's comment and the constraints, and key gets the held
// record's old comment, which goes with the caller's record.
template <typename Key>
KeyAddResult AddOrReplaceWithinReplyLimit(CountedTree* keys, Key* key, const KeyConstraints& constraints,
                                          IdentityPublicPart publicPart, bool asString, IdentityComment comment) {
    ApplyKeyConstraints(constraints, key);
    void* held = nullptr;
    const KeyAddResult result = AddOrFindWithinReplyLimit(keys, key, publicPart, asString, comment, &held);
    if (result == kKeyReplaced) {
        Key* target = static_cast<Key*>(held);
        char* oldComment = target->comment;
        target->comment = key->comment;
        key->comment = oldComment;
        ApplyKeyConstraints(constraints, target);
    }
    return result;
}

#endif
