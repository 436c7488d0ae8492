/*
 * Measures and writes the body of an identity list reply, and lets a key into a list only while
 * that body still fits one reply. The add functions and the builder's first pass share ListLength,
 * so the size checked at an add is the size later allocated. The CAgentCore members supply the
 * SSH-2 list and callbacks; they take no lock themselves, so their callers must hold it.
 */
#include "agent/identity_list.h"

#include <cstring>

#include "agent/agent_core.h"
#include "agent/key_constraints.h"
#include "framework/base/memory.h"
#include "pubkey/wire_encoding.h"

namespace {

// A null comment counts as empty; its entry still carries a length field of zero.
size_t CommentLength(IdentityComment comment, const void* key) {
    const char* text = comment(key);
    return text ? std::strlen(text) : 0;
}

// SSH-2 keys: the public blob through the key's algorithm (listed as a string).
unsigned char* Ssh2PublicBlob(const void* key, int32_t* length) {
    const UserKey* k = static_cast<const UserKey*>(key);
    int blobLength = 0;
    unsigned char* blob = k->algorithm->publicBlob(k->keyData, &blobLength);
    *length = blobLength;
    return blob;
}

const char* Ssh2Comment(const void* key) { return static_cast<const UserKey*>(key)->comment; }

// The bytes one key takes in a list body.
uint64_t EntryLength(const void* key, IdentityPublicPart publicPart, bool asString, IdentityComment comment) {
    int32_t partLength = 0;
    // The public part is built only to learn its length and freed at once.
    FreeMemory(publicPart(key, &partLength));
    // A 51-byte ssh-ed25519 blob listed as a string with the comment "work" takes 4 + 51 + 4 + 4 =
    // 63 bytes.
    return (asString ? 4 : 0) + static_cast<uint64_t>(partLength) + 4 + CommentLength(comment, key);
}

// The exact length of the list body, the count field included. Stops adding
// once above limit (the result is then some value above it).
uint64_t ListLength(CountedTree* keys, IdentityPublicPart publicPart, bool asString, IdentityComment comment,
                    uint64_t limit) {
    // The count field alone: an empty list is 4 bytes long.
    uint64_t total = 4;
    for (int i = 0; total <= limit; ++i) {
        const void* key = CountedTreeElementAt(keys, i);
        if (!key) break;
        total += EntryLength(key, publicPart, asString, comment);
    }
    return total;
}

}  // namespace

unsigned char* BuildIdentityList(CountedTree* keys, IdentityPublicPart publicPart, bool asString,
                                 IdentityComment comment, int* length) {
    const uint64_t prefix = asString ? 4 : 0;
    // First pass: the exact length.
    const uint64_t total = ListLength(keys, publicPart, asString, comment, 0x7fffffffu);
    // The cap is the largest int, so the casts of total to uint32_t and int below lose nothing.
    if (total > 0x7fffffffu) FatalError("Out of memory!");

    // Second pass: fill exactly that much.
    unsigned char* list = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(total), 1));
    StoreBigEndian32(list, static_cast<uint32_t>(CountedTreeCount(keys)));
    uint64_t written = 4;
    for (int i = 0;; ++i) {
        const void* key = CountedTreeElementAt(keys, i);
        if (!key) break;
        int32_t partLength = 0;
        unsigned char* part = publicPart(key, &partLength);
        const size_t commentLength = CommentLength(comment, key);
        // Checked for the whole entry before its first byte is written, since the callbacks run a
        // second time here and total rests on their first answers.
        if (written + prefix + static_cast<uint64_t>(partLength) + 4 + commentLength > total) {
            // A public part that is not deterministic; never write past the block.
            FreeMemory(part);
            FreeMemory(list);
            FatalError("Inconsistent public key blob");
        }
        // Without this prefix, a reader must find the end of the public part from the part's own
        // bytes.
        if (asString) {
            StoreBigEndian32(list + written, static_cast<uint32_t>(partLength));
            written += 4;
        }
        std::memcpy(list + written, part, static_cast<size_t>(partLength));
        written += static_cast<uint64_t>(partLength);
        FreeMemory(part);
        StoreBigEndian32(list + written, static_cast<uint32_t>(commentLength));
        // The guard also keeps a null comment away from memcpy, which must not get a null pointer
        // even for zero bytes.
        if (commentLength > 0) std::memcpy(list + written + 4, comment(key), commentLength);
        written += 4 + commentLength;
    }
    // The check in the loop catches entries that grew; this one catches entries that shrank, which
    // would leave unfilled bytes at the end of the reply.
    if (written != total) {
        FreeMemory(list);
        FatalError("Inconsistent public key blob");
    }
    if (length) *length = static_cast<int>(total);
    return list;
}

unsigned char* CAgentCore::BuildSsh2IdentityList(int* length) {
    return BuildIdentityList(m_ssh2Keys, Ssh2PublicBlob, true, Ssh2Comment, length);
}

KeyAddResult AddWithinReplyLimit(CountedTree* keys, void* key, IdentityPublicPart publicPart, bool asString,
                                 IdentityComment comment) {
    // Tested before the size, so a key already held is reported as such even when the list is
    // full.
    if (CountedTreeFind(keys, key, nullptr)) return kKeyAlreadyHeld;
    const uint64_t limit = kAgentMaxStreamMessageLength - 5;
    const uint64_t entry = EntryLength(key, publicPart, asString, comment);
    // An oversized entry is refused first because limit - entry is unsigned and would wrap. With a
    // limit of 1000 and an entry of 63, the present list may take up to 937 bytes. ListLength may
    // stop early, but then its result is above limit and so still refuses.
    if (entry > limit || ListLength(keys, publicPart, asString, comment, limit) > limit - entry) {
        return kKeyListFull;
    }
    CountedTreeAdd(keys, key);
    return kKeyAdded;
}

KeyAddResult AddOrFindWithinReplyLimit(CountedTree* keys, void* key, IdentityPublicPart publicPart, bool asString,
                                       IdentityComment comment, void** held) {
    void* found = CountedTreeFind(keys, key, nullptr);
    if (!found) return AddWithinReplyLimit(keys, key, publicPart, asString, comment);
    // Equal keys have equal public parts: only the comments' lengths differ.
    const uint64_t limit = kAgentMaxStreamMessageLength - 5;
    const uint64_t now = ListLength(keys, publicPart, asString, comment, limit);
    // Above limit, now may be a partial sum, so it is refused before any arithmetic. Otherwise now
    // includes the held comment, and subtracting that first cannot wrap: 990 with a 4-byte comment
    // replaced by a 20-byte one gives 1006, too long for a limit of 1000.
    if (now > limit || now - CommentLength(comment, found) + CommentLength(comment, key) > limit) return kKeyListFull;
    *held = found;
    return kKeyReplaced;
}

KeyAddResult CAgentCore::AddSsh2Key(UserKey* key) {
    return AddWithinReplyLimit(m_ssh2Keys, key, Ssh2PublicBlob, true, Ssh2Comment);
}

// The constraints are written to key before the list decides, so key carries them even when the
// result is kKeyListFull.
KeyAddResult CAgentCore::AddOrReplaceSsh2Key(UserKey* key, const KeyConstraints& constraints) {
    return AddOrReplaceWithinReplyLimit(m_ssh2Keys, key, constraints, Ssh2PublicBlob, true, Ssh2Comment);
}
