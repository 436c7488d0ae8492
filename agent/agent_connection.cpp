/*
 * Keeps the session bindings of one agent connection as private copies in a fixed array, of which
 * the first m_count slots are in use. AddBinding fills the next slot, HasSessionId searches the
 * used ones, and Clear, which the destructor also runs, releases them.
 */
#include "agent/agent_connection.h"

#include <cstring>

#include "framework/base/memory.h"

namespace {
unsigned char* CopyOf(const unsigned char* bytes, int32_t length) {
    // An empty blob still gets a one-byte block, so Clear can free it like any other.
    unsigned char* copy = AllocArrayOf<unsigned char>(static_cast<uint32_t>(length > 0 ? length : 1));
    if (length > 0) std::memcpy(copy, bytes, static_cast<size_t>(length));
    return copy;
}
}  // namespace

CAgentConnection::~CAgentConnection() { Clear(); }

bool CAgentConnection::HasSessionId(const unsigned char* sessionId, int32_t length) const {
    for (int i = 0; i < m_count; ++i) {
        const SessionBinding& binding = m_bindings[i];
        // Lengths are compared first, so memcmp stays within the stored identifier and a mere
        // prefix does not match.
        if (binding.sessionIdLength == length &&
            std::memcmp(binding.sessionId, sessionId, static_cast<size_t>(length)) == 0)
            return true;
    }
    return false;
}

bool CAgentConnection::AddBinding(const unsigned char* hostKey, int32_t hostKeyLength,
                                  const unsigned char* sessionId, int32_t sessionIdLength, bool forwarding) {
    if (m_count >= kMaxBindings || hostKeyLength < 0 || sessionIdLength < 0) return false;
    SessionBinding& binding = m_bindings[m_count];
    binding.hostKey = CopyOf(hostKey, hostKeyLength);
    binding.hostKeyLength = hostKeyLength;
    binding.sessionId = CopyOf(sessionId, sessionIdLength);
    binding.sessionIdLength = sessionIdLength;
    binding.forwarding = forwarding;
    ++m_count;
    return true;
}

void CAgentConnection::Clear() {
    for (int i = 0; i < m_count; ++i) {
        SessionBinding& binding = m_bindings[i];
        WipeMemory(binding.sessionId, static_cast<size_t>(binding.sessionIdLength));
        FreeMemory(binding.sessionId);
        FreeMemory(binding.hostKey);
        // With the slot emptied and the count zeroed, a second Clear, such as the destructor's,
        // frees nothing twice.
        binding = SessionBinding{};
    }
    m_count = 0;
}
