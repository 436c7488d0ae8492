#include "transport/mapped_request.h"

#include <cstdint>
#include <cstring>

#include "agent/agent_core.h"
#include "framework/base/byte_order.h"
#include "framework/base/memory.h"
#include "framework/win/win32.h"
#include "transport/use_approval.h"

namespace {

// The add requests, whose key fields the answer zeroes behind its reply.
constexpr unsigned char kSsh1AddIdentity = 7;
constexpr unsigned char kSsh2AddIdentity = 17;

constexpr DWORD kWritableProtections = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                                       PAGE_EXECUTE_WRITECOPY;

// For an add request, the end of its message within capacity: the answer
// zeroes the key fields behind its reply up to there. 0 for other requests.
// Read before answering, as the reply overwrites the request.
int AddRequestEnd(const unsigned char* buffer, int capacity) {
    if (buffer[4] != kSsh1AddIdentity && buffer[4] != kSsh2AddIdentity) return 0;
    uint64_t messageEnd = 4 + static_cast<uint64_t>(LoadBigEndian32(buffer));
    return messageEnd < static_cast<uint64_t>(capacity) ? static_cast<int>(messageEnd) : capacity;
}

}  // namespace

int MappedRequestCapacity(const void* view) {
    MEMORY_BASIC_INFORMATION region = {};
    if (!view || VirtualQuery(view, &region, sizeof region) != sizeof region) return 0;
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
        !(region.Protect & kWritableProtections))
        return 0;
    // RegionSize counts from the page that holds view; view starts a page.
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    uintptr_t start = reinterpret_cast<uintptr_t>(view);
    if (regionEnd <= start) return 0;
    uintptr_t size = regionEnd - start;
    return size < static_cast<uintptr_t>(kAgentMaxStreamMessageLength) ? static_cast<int>(size)
                                                                         : kAgentMaxStreamMessageLength;
}

bool AnswerMappedRequest(void* view) {
    int capacity = MappedRequestCapacity(view);
    if (capacity < 5) return false;
    unsigned char* request = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(capacity), 1));
    std::memcpy(request, view, static_cast<size_t>(capacity));
    int addEnd = AddRequestEnd(request, capacity);
    // The private copy is what the user's approval must match (a client
    // that changed its request while the user decided is refused the key).
    int reply = GetAgentCore()->AnswerRequest(request, capacity, TakeApproval(request, capacity));
    bool answered = reply >= 5 && reply <= capacity;
    if (answered) {
        int written = addEnd > reply ? addEnd : reply;
        std::memcpy(view, request, static_cast<size_t>(written));
    }
    WipeMemory(request, static_cast<size_t>(capacity));
    FreeMemory(request);
    return answered;
}
