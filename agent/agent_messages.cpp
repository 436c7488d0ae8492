/*
 * Builds replies shared by the agent's request handlers, each a big-endian length, a type byte and
 * any payload, and maps sign flags to a digest.
 */
#include "agent/agent_messages.h"

#include <cstdint>
#include <cstring>

#include "agent/agent_core.h"
#include "framework/base/memory.h"
#include "pubkey/wire_encoding.h"

int StatusReply(unsigned char* buffer, unsigned char type) {
    StoreBigEndian32(buffer, 1);
    buffer[4] = type;
    return 5;
}

int IdentityListReply(unsigned char* buffer, int capacity, unsigned char type, unsigned char* list, int length) {
    // length + 5 could wrap near INT_MAX; compare against the limits minus 5.
    if (length < 0 || length > kAgentMaxStreamMessageLength - 5 || length > capacity - 5) {
        FreeMemory(list);
        return Failure(buffer);
    }
    // The length field counts the type byte but not itself: a 4-byte list gives 5 here and 9 bytes
    // returned.
    StoreBigEndian32(buffer, static_cast<uint32_t>(length) + 1);
    buffer[4] = type;
    std::memcpy(buffer + 5, list, static_cast<size_t>(length));
    FreeMemory(list);
    return length + 5;
}

SignatureHash SignatureHashOfFlags(uint32_t flags) {
    // Tested first, so flags of 6, with both bits set, give kSha256Hash.
    if (flags & kAgentRsaSha2_256) return kSha256Hash;
    if (flags & kAgentRsaSha2_512) return kSha512Hash;
    return kDefaultHash;
}
