/*
 * Releases a DSA key together with its numbers, and accepts a q only when it is above 1 and at
 * most 160 bits.
 */
#include "pubkey/dss.h"
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"

void ReleaseDssKey(DssKey* key) {
    if (key == nullptr) {
        return;
    }
    ReleaseBignumSlot(&key->p);
    ReleaseBignumSlot(&key->q);
    ReleaseBignumSlot(&key->g);
    ReleaseBignumSlot(&key->y);
    ReleaseBignumSlot(&key->x);
    FreeMemory(key);
}

bool IsDssSubgroupOrderUsable(const BignumWord* q) {
    return IsModulusAboveOne(q) && BignumBitLength(q) <= 160;
}
