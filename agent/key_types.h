// The records of the key store: an SSH-2 key (UserKey) with its algorithm's
// table (pubkey/key_algorithm.h), the outcome of an addition and the blob
// probe used for lookups (KeyBlobRef). Types only.
#ifndef KEYFERRY_AGENT_KEY_TYPES_H
#define KEYFERRY_AGENT_KEY_TYPES_H

#include "pubkey/key_algorithm.h"

struct DestinationConstraint;  // agent/destination_constraint.h

// An SSH-2 key held by the agent. A record in a key list belongs to the list.
struct UserKey {
    const KeyAlgorithm* algorithm;  // not owned
    void* keyData;                  // owned, released with algorithm->freeKey
    char* comment;                  // owned, zero-terminated
    bool confirmUse;                // the user is asked before every use (the confirm constraint)
    // Where the key may be used (ssh-add -h); null: anywhere. Owned.
    DestinationConstraint* destination;
    // Signatures being made with the key outside the store's lock, and
    // whether the key left its list meanwhile: then the last of them
    // destroys it (user_key.h). Under the key-use lock only.
    int signers;
    bool orphaned;
};

// An SSH-1 key held by the agent: a bare RSA key record (pubkey/rsa.h).
struct RsaKey;

// The outcome of adding a key to one of the key lists.
enum KeyAddResult {
    kKeyAdded,
    kKeyAlreadyHeld,  // an equal key is held: same public blob (SSH-2), same modulus (SSH-1)
    kKeyListFull,     // with the key, the list's identity list would not fit one reply
    kKeyReplaced,     // an equal key was held and took the new key's comment and constraints
};

// A public-key blob inside a request; a lookup probe only.
struct KeyBlobRef {
    const unsigned char* data;
    int length;
};

#endif
