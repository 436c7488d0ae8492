#include "agent/key_constraints.h"

#include "framework/byte_order.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

// The data of the extension constraint called name[0..nameLength-1], read
// from cursor (which ends with the message). No extension is known yet:
// every name refuses the add.
bool ReadConstraintExtension(const unsigned char* name, int32_t nameLength, WireCursor* cursor,
                             KeyConstraints* constraints) {
    (void)name;
    (void)nameLength;
    (void)cursor;
    (void)constraints;
    return false;
}

}  // namespace

bool ReadKeyConstraints(WireCursor cursor, KeyConstraints* constraints) {
    KeyConstraints read;
    bool seenConfirm = false;
    while (cursor.remaining > 0) {
        const unsigned char type = cursor.position[0];
        ++cursor.position;
        --cursor.remaining;
        switch (type) {
            case kConstrainLifetime:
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
    *constraints = read;
    return true;
}

void ApplyKeyConstraints(const KeyConstraints& constraints, UserKey* key) { key->confirmUse = constraints.confirm; }

void ApplyKeyConstraints(const KeyConstraints& constraints, RsaKey* key) { key->confirmUse = constraints.confirm; }
