// Operations on the UserKey records of the SSH-2 key list: their order and
// their destruction.
#ifndef KEYFERRY_AGENT_USER_KEY_H
#define KEYFERRY_AGENT_USER_KEY_H

#include "agent/key_types.h"

// The order of the SSH-2 key list; a and b point to UserKey records. Compares
// the keys' public blobs byte by byte as unsigned values over the shorter
// length; with no difference the longer blob is the greater. Both blobs are
// built with the keys' publicBlob and released before returning. Since every
// blob starts with the algorithm name, "ssh-dss" keys sort before "ssh-rsa".
int CompareSsh2Keys(const void* a, const void* b);

// As CompareSsh2Keys with the bytes of a KeyBlobRef probe on the left and a
// UserKey's public blob on the right (the counted tree's foreign-probe find).
int CompareBlobWithSsh2Key(const void* probe, const void* key);

// Frees the key data with its algorithm's freeKey (when present), then the
// comment, then the record. Null does nothing. The key must not be in a list.
// A key that signs at the moment (HoldUserKey) is destroyed by the last
// ReleaseUserKey instead: a removal never pulls key data from under a
// signature in progress.
void DestroyUserKey(UserKey* key);

// Keeps a listed key alive while a signature is made with it outside the
// store's lock: taken under that lock (so the key is still listed), given
// back with ReleaseUserKey from any thread. Counted, so that several
// signatures with one key may run at once.
void HoldUserKey(UserKey* key);
void ReleaseUserKey(UserKey* key);

#endif
