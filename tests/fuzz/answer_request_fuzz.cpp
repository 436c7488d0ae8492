// Fuzz target for CAgentCore::AnswerRequest. The input is a run of chunks,
// each a uint16 big-endian size n and n bytes; every chunk is answered in a
// heap block of exactly max(n, 5) bytes, so the sanitizers see any access
// outside it, against the lists the earlier chunks of the same input left.
// The lists start and end empty for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/agent_core.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        const size_t capacity = n < 5 ? 5 : n;
        unsigned char* buffer = static_cast<unsigned char*>(std::malloc(capacity));
        std::memset(buffer, 0, capacity);
        std::memcpy(buffer, data + pos, n);
        pos += n;

        const int result = core->AnswerRequest(buffer, int(capacity));
        // Every request gets a reply that fits, framed with its own length.
        Check(result >= 5 && size_t(result) <= capacity);
        const uint32_t length = (uint32_t(buffer[0]) << 24) | (uint32_t(buffer[1]) << 16) |
                                (uint32_t(buffer[2]) << 8) | buffer[3];
        Check(length == uint32_t(result) - 4);
        if (result == 5) Check(buffer[4] == 5 || buffer[4] == 6);
        std::free(buffer);
    }
    core->RemoveAllKeys();
    return 0;
}
