/*
 * Parses the constraints of an add into a record and copies them onto key records. Parsing fills a
 * local record that is moved out only on success, so a refused add leaves nothing behind. The
 * record owns its destination constraint, and each SSH-2 key gets its own copy.
 */
#include "agent/key_constraints.h"

#include <cstring>
#include <utility>

#include "agent/destination_constraint.h"
#include "framework/base/byte_order.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

// The data of the extension constraint called name[0..nameLength-1], read
// from cursor (which ends with the message). The destination constraint is
// the one known, once per add; every other name refuses the add.
bool ReadConstraintExtension(const unsigned char* name, int32_t nameLength, WireCursor* cursor,
                             KeyConstraints* constraints) {
    const size_t known = std::strlen(kRestrictDestinationName);
    // The lengths are compared first: the name is not zero-terminated, and memcmp must not read
    // past it.
    if (static_cast<size_t>(nameLength) != known || std::memcmp(name, kRestrictDestinationName, known) != 0)
        return false;
    if (constraints->destination) return false;
    constraints->destination = ReadDestinationConstraint(cursor);
    return constraints->destination != nullptr;
}

}  // namespace

// The cursor is taken by value, so the caller's own position does not move.
bool ReadKeyConstraints(WireCursor cursor, KeyConstraints* constraints) {
    // On an early return its destructor frees a destination constraint already read.
    KeyConstraints read;
    bool seenConfirm = false;
    while (cursor.remaining > 0) {
        const unsigned char type = cursor.position[0];
        ++cursor.position;
        --cursor.remaining;
        switch (type) {
            case kConstrainLifetime:
                // The bytes 01 00 00 0e 10 are a lifetime of 3600 seconds; fewer than four bytes
                // after the type refuse the add.
                if (read.hasLifetime || cursor.remaining < 4) return false;
                read.hasLifetime = true;
                read.lifetimeSeconds = LoadBigEndian32(cursor.position);
                cursor.position += 4;
                cursor.remaining -= 4;
                break;
            case kConstrainConfirm:
                if (seenConfirm) return false;
                seenConfirm = true;
                read.confirm = true;
                break;
            case kConstrainExtension: {
                int32_t nameLength = 0;
                const unsigned char* name = GetString(&cursor, &nameLength);
                if (!name || !ReadConstraintExtension(name, nameLength, &cursor, &read)) return false;
                break;
            }
            default:
                return false;
        }
    }
    *constraints = std::move(read);
    return true;
}

KeyConstraints::~KeyConstraints() { FreeDestinationConstraint(destination); }

KeyConstraints& KeyConstraints::operator=(KeyConstraints&& other) {
    if (this != &other) {
        confirm = other.confirm;
        hasLifetime = other.hasLifetime;
        lifetimeSeconds = other.lifetimeSeconds;
        FreeDestinationConstraint(destination);
        destination = other.destination;
        // Ownership has moved; without this, both destructors would free the same constraint.
        other.destination = nullptr;
    }
    return *this;
}

void ApplyKeyConstraints(const KeyConstraints& constraints, UserKey* key) {
    key->confirmUse = constraints.confirm;
    FreeDestinationConstraint(key->destination);
    // A copy, because one record may be applied twice: AddOrReplaceWithinReplyLimit gives it to
    // the new key and then to the held one.
    key->destination = CopyDestinationConstraint(constraints.destination);
}

void ApplyKeyConstraints(const KeyConstraints& constraints, RsaKey* key) { key->confirmUse = constraints.confirm; }
