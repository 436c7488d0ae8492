// The SHA-256 fingerprint as OpenSSH prints it.
#include "pubkey/fingerprint.h"

#include <gtest/gtest.h>

namespace {

TEST(Fingerprint, BlobSha256AsOpenSshPrintsIt) {
    char text[kSha256FingerprintLength + 1];
    // The SHA-256 digest of nothing, unpadded Base64.
    WriteBlobSha256Fingerprint(nullptr, 0, text);
    EXPECT_STREQ(text, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    const unsigned char abc[] = {'a', 'b', 'c'};
    WriteBlobSha256Fingerprint(abc, 3, text);
    EXPECT_STREQ(text, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

}  // namespace
