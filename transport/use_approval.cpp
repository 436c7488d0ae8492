#include "transport/use_approval.h"

#include <cstdint>
#include <cstring>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {
// The approved message (g_approvedLength bytes, up to the stream bound), or
// null.
unsigned char* g_approved = nullptr;
int g_approvedLength = 0;  // 0: nothing approved

// The length of the message at the start of bytes (length field included),
// or 0 when it is not whole within length.
int MessageLength(const unsigned char* bytes, int length) {
    if (!bytes || length < 4) return 0;
    uint64_t total = 4 + static_cast<uint64_t>(LoadBigEndian32(bytes));
    return total <= static_cast<uint64_t>(length) ? static_cast<int>(total) : 0;
}

void Clear() {
    if (g_approved) {
        WipeMemory(g_approved, static_cast<size_t>(g_approvedLength));
        FreeMemory(g_approved);
    }
    g_approved = nullptr;
    g_approvedLength = 0;
}
}  // namespace

void ApproveNextAnswer(const unsigned char* request, int length) {
    Clear();
    const int message = MessageLength(request, length);
    if (message <= 0 || message > kAgentMaxStreamMessageLength) return;
    g_approved = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(message), 1));
    std::memcpy(g_approved, request, static_cast<size_t>(message));
    g_approvedLength = message;
}

KeyUseApproval TakeApproval(const unsigned char* buffer, int capacity) {
    const int message = MessageLength(buffer, capacity);
    const bool same = g_approvedLength > 0 && message == g_approvedLength &&
                      std::memcmp(buffer, g_approved, static_cast<size_t>(message)) == 0;
    Clear();
    return same ? kUseApproved : kUseNotApproved;
}
