// The database's master password, kept only as its SHA-256 digest: the
// unlock dialog needs to recognise it, never to show or hand it out.
#include <cstring>

#include "host/host_app.h"
#include "crypto/constant_time.h"
#include "crypto/sha256.h"
#include "framework/base/memory.h"
#include "framework/win/win32.h"

void SetMasterPassword(const std::string& master) { Sha256Once(master.data(), master.size(), Host().masterDigest); }

bool IsMasterPassword(const char* typed) {
    unsigned char digest[32];
    Sha256Once(typed, std::strlen(typed), digest);
    const bool equal = ConstantTimeEqual(digest, Host().masterDigest, sizeof digest);
    WipeMemory(digest, sizeof digest);
    return equal;
}
