// The database's master password, kept only as its SHA-256 digest: the
// unlock dialog needs to recognise it, never to show or hand it out.
#include <cstring>

#include "host/host_app.h"
#include "crypto/sha256.h"
#include "framework/memory.h"
#include "framework/win32.h"

namespace {
void Digest(const char* text, size_t length, unsigned char out[32]) {
    Sha256Hasher hasher;
    Sha256Begin(&hasher);
    Sha256Add(&hasher, text, length);
    Sha256Finish(&hasher, out);
}
}  // namespace

void SetMasterPassword(const std::string& master) { Digest(master.data(), master.size(), Host().masterDigest); }

bool IsMasterPassword(const char* typed) {
    unsigned char digest[32];
    Digest(typed, std::strlen(typed), digest);
    unsigned char difference = 0;
    for (size_t i = 0; i < sizeof digest; ++i) difference |= static_cast<unsigned char>(digest[i] ^ Host().masterDigest[i]);
    WipeMemory(digest, sizeof digest);
    return difference == 0;
}
