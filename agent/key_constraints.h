// The constraints of a constrained add (SSH-2 type 25, SSH-1 type 24): the
// bytes after the comment, read into a KeyConstraints record before the
// store is touched, then applied to the key that is added or to the held
// key it replaces.
//
// Each constraint is a type byte and its data, one after the other to the
// message end. A constraint is known in full or not at all: an unknown type,
// an extension of an unknown name, data cut short, or the same constraint
// twice refuses the whole add, since a key taken without what its client
// asked for would be used in ways the user did not intend.
#ifndef KEYFERRY_AGENT_KEY_CONSTRAINTS_H
#define KEYFERRY_AGENT_KEY_CONSTRAINTS_H

#include <cstdint>

#include "agent/key_types.h"
#include "pubkey/wire_cursor.h"

enum : unsigned char {
    kConstrainLifetime = 1,    // uint32 seconds
    kConstrainConfirm = 2,     // no data
    kConstrainExtension = 255, // string name, then the named extension's data
};

// What a constrained add asks for. Empty (all false) for a plain add.
struct KeyConstraints {
    bool confirm = false;  // ask the user before every use of the key
    bool hasLifetime = false;
    uint32_t lifetimeSeconds = 0;  // with hasLifetime: removed that long after the add
};

// Reads every constraint from cursor's position to its end into
// *constraints. False for anything not known in full (see above), with
// *constraints left as it was; an empty region is read as no constraints.
bool ReadKeyConstraints(WireCursor cursor, KeyConstraints* constraints);

// Gives key (just built, or held and being replaced) the constraints:
// every field of the record that a constraint sets is written, so a key
// added again without a constraint loses it.
void ApplyKeyConstraints(const KeyConstraints& constraints, UserKey* key);
void ApplyKeyConstraints(const KeyConstraints& constraints, RsaKey* key);  // an SSH-1 key

#endif
