// The key algorithms the agent knows, found by name.
#ifndef KEYFERRY_AGENT_KEY_ALGORITHMS_H
#define KEYFERRY_AGENT_KEY_ALGORITHMS_H

#include "agent/key_types.h"

// The built-in tables, null-terminated.
extern const KeyAlgorithm* const kKeyAlgorithms[];

// Longer than any table's name: the most characters a request's algorithm
// name needs to be copied into a text and looked up.
constexpr int kMaxKeyAlgorithmName = 63;

// The table whose name equals name exactly (terminating zero included, so a
// name with anything appended, or in other letter case, matches nothing);
// null for none and for a null name.
const KeyAlgorithm* FindKeyAlgorithm(const char* name);

// Test seam: makes FindKeyAlgorithm consult list (null-terminated, outliving
// its use) instead of kKeyAlgorithms; null restores the built-in list.
// Returns the list used before. Not for use while requests are answered.
const KeyAlgorithm* const* SetKeyAlgorithmListForTesting(const KeyAlgorithm* const* list);

#endif
