/*
 * Answers an extension request by reading its name and choosing the handler from it. A query is
 * answered from the name table alone, while a session bind passes the rest of the body to
 * BindSession, the one path that is given the connection. Replies go to the start of the caller's
 * buffer, which must hold at least five bytes for the status replies.
 */
#include "agent/agent_extensions.h"

#include <cstring>

#include "agent/agent_messages.h"
#include "agent/session_bind.h"
#include "pubkey/wire_encoding.h"

const char* const kAgentExtensionNames[] = {"query", "session-bind@openssh.com"};

namespace {

constexpr char kQuery[] = "query";
constexpr char kSessionBind[] = "session-bind@openssh.com";

bool NameIs(const unsigned char* name, int32_t length, const char* expected) {
    return static_cast<size_t>(length) == std::strlen(expected) &&
           std::memcmp(name, expected, static_cast<size_t>(length)) == 0;
}

// byte 29, string "query", then one string per extension name.
int QueryReply(unsigned char* buffer, int capacity) {
    // The size is settled before anything is written: 1 + 9 for the type and "query", then 9 and
    // 28 for the two names, gives a body of 47 and a reply of 51 bytes.
    int body = 1 + 4 + static_cast<int>(sizeof kQuery - 1);
    for (const char* name : kAgentExtensionNames) body += 4 + static_cast<int>(std::strlen(name));
    if (4 + body > capacity) return Failure(buffer);
    StoreBigEndian32(buffer, static_cast<uint32_t>(body));
    buffer[4] = kAgentExtensionResponse;
    int at = 5 + PutString(buffer + 5, kQuery, static_cast<int32_t>(sizeof kQuery - 1));
    for (const char* name : kAgentExtensionNames)
        at += PutString(buffer + at, name, static_cast<int32_t>(std::strlen(name)));
    return at;
}

}  // namespace

int AnswerExtension(CAgentConnection& connection, WireCursor body, unsigned char* buffer, int capacity) {
    int32_t nameLength = 0;
    // Reading the name advances this by-value cursor, so body then covers just the extension's
    // data.
    const unsigned char* name = GetString(&body, &nameLength);
    if (!name) return Failure(buffer);
    // "query" takes no data; bytes after its name make it a request we do
    // not know.
    if (NameIs(name, nameLength, kQuery)) {
        if (body.remaining != 0) return StatusReply(buffer, kAgentExtensionFailure);
        return QueryReply(buffer, capacity);
    }
    if (NameIs(name, nameLength, kSessionBind)) {
        return BindSession(connection, body) == SessionBindResult::kBound
                   ? Success(buffer)
                   : StatusReply(buffer, kAgentExtensionFailure);
    }
    return Failure(buffer);
}
