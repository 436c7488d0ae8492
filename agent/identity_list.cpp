#include <cstdint>
#include <cstring>

#include "agent_core.h"
#include "memory.h"
#include "wire_encoding.h"

unsigned char* CAgentCore::BuildSsh2IdentityList(int* length) {
    // First pass: the exact length. Kept in 64 bits so that no sum of int
    // lengths can wrap; a list beyond the allocation limit is an exhaustion.
    uint64_t total = 4;
    for (int i = 0;; ++i) {
        const UserKey* key = static_cast<const UserKey*>(CountedTreeElementAt(m_ssh2Keys, i));
        if (!key) break;
        int blobLength = 0;
        unsigned char* blob = key->algorithm->publicBlob(key->keyData, &blobLength);
        FreeMemory(blob);
        total += 4 + static_cast<uint64_t>(blobLength) + 4 + std::strlen(key->comment);
        if (total > 0x7fffffffu) FatalError("Out of memory!");
    }

    // Second pass: fill exactly that much.
    unsigned char* list = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(total), 1));
    unsigned char* p = list;
    PutUint32(p, static_cast<uint32_t>(CountedTreeCount(m_ssh2Keys)));
    p += 4;
    uint64_t written = 4;
    for (int i = 0;; ++i) {
        const UserKey* key = static_cast<const UserKey*>(CountedTreeElementAt(m_ssh2Keys, i));
        if (!key) break;
        int blobLength = 0;
        unsigned char* blob = key->algorithm->publicBlob(key->keyData, &blobLength);
        size_t commentLength = std::strlen(key->comment);
        written += 4 + static_cast<uint64_t>(blobLength) + 4 + commentLength;
        if (written > total) {
            // A publicBlob that is not deterministic; never write past the block.
            FreeMemory(blob);
            FreeMemory(list);
            FatalError("Inconsistent public key blob");
        }
        PutUint32(p, static_cast<uint32_t>(blobLength));
        std::memcpy(p + 4, blob, static_cast<size_t>(blobLength));
        p += 4 + blobLength;
        FreeMemory(blob);
        PutUint32(p, static_cast<uint32_t>(commentLength));
        std::memcpy(p + 4, key->comment, commentLength);
        p += 4 + commentLength;
    }
    if (written != total) {
        FreeMemory(list);
        FatalError("Inconsistent public key blob");
    }
    if (length) *length = static_cast<int>(total);
    return list;
}
