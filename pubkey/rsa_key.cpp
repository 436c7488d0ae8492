/*
 * Tears down an RsaKey: its fields are released and nulled first, so a second release finds
 * nothing left, and then the record itself is freed.
 */
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_private_state.h"

void ReleaseRsaKeyFields(RsaKey* key) {
    if (key == nullptr) {
        return;
    }
    // Made from the numbers below and keeps pointers to some of them, so it goes first.
    ReleaseRsaPrivateState(key->privateState);
    key->privateState = nullptr;
    ReleaseBignumSlot(&key->modulus);
    ReleaseBignumSlot(&key->exponent);
    ReleaseBignumSlot(&key->privateExponent);
    ReleaseBignumSlot(&key->p);
    ReleaseBignumSlot(&key->q);
    ReleaseBignumSlot(&key->iqmp);
    FreeMemory(key->comment);
    key->comment = nullptr;
}

void ReleaseRsaKey(RsaKey* key) {
    if (key == nullptr) {
        return;
    }
    ReleaseRsaKeyFields(key);
    FreeMemory(key);
}
