// Fuzz target for the destination constraint reader and the checks made
// with it. Input: the constraint's data (what follows its name), read from
// a heap block of exactly its size; then, when it reads, listing and
// signature checks against a connection bound along the constraint's own
// host keys, with the input's bytes as the data to sign. Properties: a
// refusal leaves the cursor where it was; a constraint read has 1 to
// kMaxDestinationRules rules, each with a host name and host keys to go to
// and no user to come from, its copy and its text agree with it, and the
// checks neither crash nor read outside what they are given.
#include <cstring>

#include "agent/agent_connection.h"
#include "agent/destination_constraint.h"
#include "agent/key_constraints.h"
#include "framework/base/memory.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool SameHop(const DestinationHop& a, const DestinationHop& b) {
    auto sameText = [](const char* x, const char* y) { return (!x && !y) || (x && y && std::strcmp(x, y) == 0); };
    if (!sameText(a.user, b.user) || !sameText(a.hostName, b.hostName) || a.keyCount != b.keyCount) return false;
    for (int i = 0; i < a.keyCount; ++i) {
        if (a.keys[i].length != b.keys[i].length || a.keys[i].isCa != b.keys[i].isCa ||
            std::memcmp(a.keys[i].blob, b.keys[i].blob, size_t(a.keys[i].length)) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 262144) return 0;
    unsigned char* input = ExactCopy(data, size);
    WireCursor cursor = {input, int32_t(size)};
    DestinationConstraint* constraint = ReadDestinationConstraint(&cursor);
    if (!constraint) {
        FUZZ_CHECK(cursor.position == input && cursor.remaining == int32_t(size));
    } else {
        FUZZ_CHECK(cursor.position > input && cursor.position + cursor.remaining == input + size);
        FUZZ_CHECK(constraint->ruleCount >= 1 && constraint->ruleCount <= kMaxDestinationRules);
        for (int i = 0; i < constraint->ruleCount; ++i) {
            const DestinationRule& rule = constraint->rules[i];
            FUZZ_CHECK(rule.from.user == nullptr);
            FUZZ_CHECK((rule.from.hostName != nullptr) == (rule.from.keyCount > 0));
            FUZZ_CHECK(rule.to.hostName != nullptr && rule.to.keyCount > 0);
            FUZZ_CHECK(rule.from.keyCount <= kMaxHopHostKeys && rule.to.keyCount <= kMaxHopHostKeys);
        }
        DestinationConstraint* copy = CopyDestinationConstraint(constraint);
        FUZZ_CHECK(copy->ruleCount == constraint->ruleCount);
        for (int i = 0; i < copy->ruleCount; ++i) {
            FUZZ_CHECK(SameHop(copy->rules[i].from, constraint->rules[i].from));
            FUZZ_CHECK(SameHop(copy->rules[i].to, constraint->rules[i].to));
        }
        char* text = DestinationConstraintText(*copy);
        FUZZ_CHECK(text != nullptr && std::strlen(text) > 0);
        FreeMemory(text);
        FreeDestinationConstraint(copy);

        // Bound along the first rules' host keys: forwarding through all
        // but the last, the last for authentication.
        CAgentConnection connection;
        for (int i = 0; i < constraint->ruleCount && i < CAgentConnection::kMaxBindings; ++i) {
            const HostKeySpec& key = constraint->rules[i].to.keys[0];
            const unsigned char sessionId[2] = {static_cast<unsigned char>(i), 0x5a};
            connection.AddBinding(key.blob, key.length, sessionId, 2, i + 1 < constraint->ruleCount);
            DestinationPermitsListing(*constraint, connection);
            const SessionBinding& last = *connection.LastBinding();
            DestinationPermitsSignature(*constraint, connection, last.hostKey, last.hostKeyLength, input,
                                        int32_t(size));
        }
    }
    FreeDestinationConstraint(constraint);

    // The same bytes as the whole constraint list of an add.
    KeyConstraints constraints;
    if (ReadKeyConstraints(WireCursor{input, int32_t(size)}, &constraints) && constraints.destination)
        FUZZ_CHECK(constraints.destination->ruleCount >= 1);
    std::free(input);
    return 0;
}
