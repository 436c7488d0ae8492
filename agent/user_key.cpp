/*
 * Orders SSH-2 keys by their public blobs and ends their lives. DestroyUserKey only marks a key
 * orphaned while signers hold it, and the release that brings the count to zero then frees it.
 * Both decide under one lock shared by all keys, so just one of them frees the record.
 */
#include "agent/user_key.h"

#include "agent/destination_constraint.h"
#include "framework/base/critical_section.h"
#include "framework/base/memory.h"

namespace {

int CompareBytes(const unsigned char* a, int aLength, const unsigned char* b, int bLength) {
    int n = aLength < bLength ? aLength : bLength;
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    // With equal leading bytes the shorter sorts first: {1, 2} against {1, 2, 0} gives -1.
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

}  // namespace

int CompareSsh2Keys(const void* a, const void* b) {
    const UserKey* x = static_cast<const UserKey*>(a);
    const UserKey* y = static_cast<const UserKey*>(b);
    int xLength = 0, yLength = 0;
    unsigned char* xBlob = x->algorithm->publicBlob(x->keyData, &xLength);
    unsigned char* yBlob = y->algorithm->publicBlob(y->keyData, &yLength);
    int c = CompareBytes(xBlob, xLength, yBlob, yLength);
    FreeMemory(xBlob);
    FreeMemory(yBlob);
    return c;
}

int CompareBlobWithSsh2Key(const void* probe, const void* key) {
    const KeyBlobRef* ref = static_cast<const KeyBlobRef*>(probe);
    const UserKey* k = static_cast<const UserKey*>(key);
    int length = 0;
    unsigned char* blob = k->algorithm->publicBlob(k->keyData, &length);
    int c = CompareBytes(ref->data, ref->length, blob, length);
    FreeMemory(blob);
    return c;
}

namespace {

// Guards UserKey::signers and orphaned of every key, whichever store holds
// it (a reload's swap moves keys between stores).
CCriticalSection& KeyUseLock() {
    static CCriticalSection lock;
    return lock;
}

void FreeUserKey(UserKey* key) {
    if (key->keyData) key->algorithm->freeKey(key->keyData);
    FreeMemory(key->comment);
    FreeDestinationConstraint(key->destination);
    FreeMemory(key);
}

}  // namespace

void DestroyUserKey(UserKey* key) {
    if (!key) return;
    {
        CSingleLock lock(KeyUseLock());
        if (key->signers > 0) {
            key->orphaned = true;  // the last signature destroys it
            return;
        }
    }
    FreeUserKey(key);
}

void HoldUserKey(UserKey* key) {
    CSingleLock lock(KeyUseLock());
    ++key->signers;
}

void ReleaseUserKey(UserKey* key) {
    bool last = false;
    {
        CSingleLock lock(KeyUseLock());
        // With signers at 2 and orphaned set, the first release leaves 1 and keeps the key, the
        // second reaches 0 and frees it. The answer goes into a local because, once the lock is
        // dropped, another thread may free the key.
        last = --key->signers == 0 && key->orphaned;
    }
    if (last) FreeUserKey(key);
}
