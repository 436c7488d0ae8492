#include "agent/destination_constraint.h"

#include <cstring>

#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "pubkey/wire_encoding.h"

const char kRestrictDestinationName[] = "restrict-destination-v00@openssh.com";

namespace {

constexpr unsigned char kUserAuthRequest = 50;  // SSH_MSG_USERAUTH_REQUEST
constexpr char kHostBoundMethod[] = "publickey-hostbound-v00@openssh.com";
constexpr char kConnectionService[] = "ssh-connection";

bool SameBytes(const unsigned char* a, int32_t aLength, const unsigned char* b, int32_t bLength) {
    return aLength == bLength && std::memcmp(a, b, static_cast<size_t>(aLength)) == 0;
}

// A plain public key of one of our algorithms, in the form its own blob
// gives: key equality is then blob equality.
bool IsHostKeyBlob(const unsigned char* blob, int32_t length) {
    WireCursor c = {blob, length};
    int32_t nameLength = 0;
    const unsigned char* name = GetString(&c, &nameLength);
    char nameText[kMaxKeyAlgorithmName + 1];
    if (!name || nameLength < 1 || nameLength > kMaxKeyAlgorithmName) return false;
    std::memcpy(nameText, name, static_cast<size_t>(nameLength));
    nameText[nameLength] = '\0';
    if (std::strstr(nameText, "-cert-")) return false;  // a host certificate is no key of a hop
    const KeyAlgorithm* algorithm = FindKeyAlgorithm(nameText);
    if (!algorithm) return false;
    void* key = algorithm->fromPublicBlob(blob, length);
    if (!key) return false;
    int againLength = 0;
    unsigned char* again = algorithm->publicBlob(key, &againLength);
    algorithm->freeKey(key);
    const bool canonical = again && SameBytes(again, againLength, blob, length);
    FreeMemory(again);
    return canonical;
}

void FreeHop(DestinationHop* hop) {
    FreeMemory(hop->user);
    FreeMemory(hop->hostName);
    for (int i = 0; i < hop->keyCount; ++i) FreeMemory(hop->keys[i].blob);
    FreeMemory(hop->keys);
    *hop = DestinationHop{};
}

// Empty text reads as null; a text with a zero byte is refused.
bool ReadName(WireCursor* c, char** name) {
    int32_t length = 0;
    const unsigned char* text = GetString(c, &length);
    if (!text || std::memchr(text, 0, static_cast<size_t>(length))) return false;
    *name = length > 0 ? NewTextFromBytes(text, length) : nullptr;
    return true;
}

// One hop: the string at c holding user, host name, reserved, keyspecs.
bool ReadHop(WireCursor* c, DestinationHop* hop) {
    int32_t length = 0;
    const unsigned char* bytes = GetString(c, &length);
    if (!bytes) return false;
    WireCursor fields = {bytes, length};
    DestinationHop read = {};
    int32_t reservedLength = 0;
    if (!ReadName(&fields, &read.user) || !ReadName(&fields, &read.hostName) ||
        !GetString(&fields, &reservedLength)) {
        FreeHop(&read);
        return false;
    }
    // Count the keyspecs first, then take them.
    WireCursor keys = fields;
    int count = 0;
    while (keys.remaining > 0) {
        int32_t blobLength = 0;
        const unsigned char* blob = GetString(&keys, &blobLength);
        if (!blob || keys.remaining < 1 || keys.position[0] > 1 || ++count > kMaxHopHostKeys ||
            !IsHostKeyBlob(blob, blobLength)) {
            FreeHop(&read);
            return false;
        }
        keys.position += 1;
        keys.remaining -= 1;
    }
    read.keys = AllocArrayOf<HostKeySpec>(static_cast<uint32_t>(count > 0 ? count : 1));
    for (int i = 0; i < count; ++i) {
        int32_t blobLength = 0;
        const unsigned char* blob = GetString(&fields, &blobLength);
        HostKeySpec& spec = read.keys[i];
        spec.blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(blobLength));
        std::memcpy(spec.blob, blob, static_cast<size_t>(blobLength));
        spec.length = blobLength;
        spec.isCa = fields.position[0] == 1;
        fields.position += 1;
        fields.remaining -= 1;
        read.keyCount = i + 1;
    }
    *hop = read;
    return true;
}

bool ReadRule(WireCursor* c, DestinationRule* rule) {
    int32_t length = 0;
    const unsigned char* bytes = GetString(c, &length);
    if (!bytes) return false;
    WireCursor fields = {bytes, length};
    DestinationRule read = {};
    int32_t reservedLength = 0;
    bool ok = ReadHop(&fields, &read.from) && ReadHop(&fields, &read.to) && GetString(&fields, &reservedLength) &&
              fields.remaining == 0;
    // From this host, or from a host known by its keys; to a host known by
    // its keys; a user is named only where the key is used.
    ok = ok && !read.from.user && (read.from.hostName != nullptr) == (read.from.keyCount > 0) &&
         read.to.hostName && read.to.keyCount > 0;
    if (!ok) {
        FreeHop(&read.from);
        FreeHop(&read.to);
        return false;
    }
    *rule = read;
    return true;
}

bool HopHasKey(const DestinationHop& hop, const unsigned char* key, int32_t length) {
    for (int i = 0; i < hop.keyCount; ++i) {
        // A CA's key vouches for host certificates, which bind no
        // connection here: only plain host keys match.
        if (!hop.keys[i].isCa && SameBytes(hop.keys[i].blob, hop.keys[i].length, key, length)) return true;
    }
    return false;
}

// ssh's patterns: '*' any run of characters, '?' any one.
bool PatternMatches(const char* text, const char* pattern) {
    for (;;) {
        if (*pattern == '\0') return *text == '\0';
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (*pattern == '\0') return true;
            for (; *text; ++text)
                if (PatternMatches(text, pattern)) return true;
            return false;
        }
        if (*text == '\0' || (*pattern != '?' && *pattern != *text)) return false;
        ++text;
        ++pattern;
    }
}

// Some rule leads from fromKey (null: this host) to toKey (null: any host)
// for user (null: any user).
bool SomeRule(const DestinationConstraint& constraint, const SessionBinding* from, const SessionBinding* to,
              const char* user) {
    for (int i = 0; i < constraint.ruleCount; ++i) {
        const DestinationRule& rule = constraint.rules[i];
        if (from ? !HopHasKey(rule.from, from->hostKey, from->hostKeyLength) : rule.from.keyCount != 0) continue;
        if (to && !HopHasKey(rule.to, to->hostKey, to->hostKeyLength)) continue;
        if (user && rule.to.user && !PatternMatches(user, rule.to.user)) continue;
        return true;
    }
    return false;
}

// Every hop of the connection's chain is a rule's, the last one for user
// when user is given.
bool ChainPermitted(const DestinationConstraint& constraint, const CAgentConnection& connection, const char* user) {
    const int count = connection.BindingCount();
    for (int i = 0; i < count; ++i) {
        const SessionBinding* from = i > 0 ? &connection.Binding(i - 1) : nullptr;
        if (!SomeRule(constraint, from, &connection.Binding(i), i == count - 1 ? user : nullptr)) return false;
    }
    return true;
}

DestinationHop CopyHop(const DestinationHop& hop) {
    DestinationHop copy = {};
    copy.user = hop.user ? DuplicateString(hop.user) : nullptr;
    copy.hostName = hop.hostName ? DuplicateString(hop.hostName) : nullptr;
    copy.keys = AllocArrayOf<HostKeySpec>(static_cast<uint32_t>(hop.keyCount > 0 ? hop.keyCount : 1));
    for (int i = 0; i < hop.keyCount; ++i) {
        copy.keys[i] = hop.keys[i];
        copy.keys[i].blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(hop.keys[i].length));
        std::memcpy(copy.keys[i].blob, hop.keys[i].blob, static_cast<size_t>(hop.keys[i].length));
    }
    copy.keyCount = hop.keyCount;
    return copy;
}

}  // namespace

DestinationConstraint* ReadDestinationConstraint(WireCursor* cursor) {
    WireCursor c = *cursor;
    int32_t length = 0;
    const unsigned char* bytes = GetString(&c, &length);
    if (!bytes) return nullptr;
    // Count the rules (each a string) before reading any.
    WireCursor rules = {bytes, length};
    int count = 0;
    while (rules.remaining > 0) {
        int32_t ruleLength = 0;
        if (!GetString(&rules, &ruleLength) || ++count > kMaxDestinationRules) return nullptr;
    }
    if (count == 0) return nullptr;
    DestinationConstraint* constraint = AllocZeroedOf<DestinationConstraint>();
    constraint->rules = AllocArrayOf<DestinationRule>(static_cast<uint32_t>(count));
    rules = {bytes, length};
    for (int i = 0; i < count; ++i) {
        if (!ReadRule(&rules, &constraint->rules[i])) {
            FreeDestinationConstraint(constraint);
            return nullptr;
        }
        constraint->ruleCount = i + 1;
    }
    *cursor = c;
    return constraint;
}

void FreeDestinationConstraint(DestinationConstraint* constraint) {
    if (!constraint) return;
    for (int i = 0; i < constraint->ruleCount; ++i) {
        FreeHop(&constraint->rules[i].from);
        FreeHop(&constraint->rules[i].to);
    }
    FreeMemory(constraint->rules);
    FreeMemory(constraint);
}

DestinationConstraint* CopyDestinationConstraint(const DestinationConstraint* constraint) {
    if (!constraint) return nullptr;
    DestinationConstraint* copy = AllocZeroedOf<DestinationConstraint>();
    copy->rules = AllocArrayOf<DestinationRule>(static_cast<uint32_t>(constraint->ruleCount));
    for (int i = 0; i < constraint->ruleCount; ++i) {
        copy->rules[i].from = CopyHop(constraint->rules[i].from);
        copy->rules[i].to = CopyHop(constraint->rules[i].to);
        copy->ruleCount = i + 1;
    }
    return copy;
}

bool DestinationPermitsListing(const DestinationConstraint& constraint, const CAgentConnection& connection) {
    const SessionBinding* last = connection.LastBinding();
    if (!last) return true;
    if (!ChainPermitted(constraint, connection, nullptr)) return false;
    // Forwarded into a host: listed there only when it may go on from it.
    return !last->forwarding || SomeRule(constraint, last, nullptr, nullptr);
}

bool DestinationPermitsSignature(const DestinationConstraint& constraint, const CAgentConnection& connection,
                                 const unsigned char* keyBlob, int32_t keyBlobLength, const unsigned char* data,
                                 int32_t dataLength) {
    const SessionBinding* last = connection.LastBinding();
    // Signatures for sessions the agent was not told of, and for a
    // connection forwarded into a host with no session of its own bound
    // (a program there other than ssh), are refused.
    if (!last || last->forwarding) return false;
    WireCursor c = {data, dataLength};
    int32_t sessionIdLength = 0, userLength = 0, algorithmLength = 0, blobLength = 0, hostKeyLength = 0;
    const unsigned char* sessionId = GetString(&c, &sessionIdLength);
    if (!sessionId || c.remaining < 1 || c.position[0] != kUserAuthRequest) return false;
    c.position += 1;
    c.remaining -= 1;
    const unsigned char* user = GetString(&c, &userLength);
    if (!user || std::memchr(user, 0, static_cast<size_t>(userLength))) return false;
    if (!GetExpectedString(&c, kConnectionService) || !GetExpectedString(&c, kHostBoundMethod)) return false;
    if (c.remaining < 1 || c.position[0] != 1) return false;  // a signature follows
    c.position += 1;
    c.remaining -= 1;
    const unsigned char* blob = nullptr;
    const unsigned char* hostKey = nullptr;
    if (!GetString(&c, &algorithmLength) || !(blob = GetString(&c, &blobLength)) ||
        !(hostKey = GetString(&c, &hostKeyLength)) || c.remaining != 0)
        return false;
    if (!SameBytes(blob, blobLength, keyBlob, keyBlobLength)) return false;
    if (!SameBytes(sessionId, sessionIdLength, last->sessionId, last->sessionIdLength)) return false;
    if (!SameBytes(hostKey, hostKeyLength, last->hostKey, last->hostKeyLength)) return false;
    char* userText = NewTextFromBytes(user, userLength);
    const bool permitted = ChainPermitted(constraint, connection, userText);
    FreeMemory(userText);
    return permitted;
}

char* DestinationConstraintText(const DestinationConstraint& constraint) {
    // Sized by a first pass: names, '>', '@' and ", " between rules.
    size_t size = 1;
    for (int i = 0; i < constraint.ruleCount; ++i) {
        const DestinationRule& rule = constraint.rules[i];
        if (rule.from.hostName) size += std::strlen(rule.from.hostName) + 1;
        if (rule.to.user) size += std::strlen(rule.to.user) + 1;
        size += std::strlen(rule.to.hostName) + 2;
    }
    char* text = AllocArrayOf<char>(static_cast<uint32_t>(size));
    text[0] = '\0';
    for (int i = 0; i < constraint.ruleCount; ++i) {
        const DestinationRule& rule = constraint.rules[i];
        if (i > 0) std::strcat(text, ", ");
        if (rule.from.hostName) {
            std::strcat(text, rule.from.hostName);
            std::strcat(text, ">");
        }
        if (rule.to.user) {
            std::strcat(text, rule.to.user);
            std::strcat(text, "@");
        }
        std::strcat(text, rule.to.hostName);
    }
    return text;
}
