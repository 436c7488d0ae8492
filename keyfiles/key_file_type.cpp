#include "keyfiles/key_file_type.h"

#include <cstring>

namespace {

bool StartsWith(const unsigned char* data, const char* signature) {
    return std::memcmp(data, signature, std::strlen(signature)) == 0;
}

}  // namespace

int DetectKeyFileType(const unsigned char* data, int32_t length) {
    if (length < 32) return kKeyFileTooShort;
    // Each signature is at most 32 bytes long, so every test stays inside the data.
    if (StartsWith(data, "SSH PRIVATE KEY FILE FORMAT 1.1\n")) return kKeyFileSsh1;
    if (StartsWith(data, "PuTTY-User-Key-File-")) return kKeyFilePpk;
    if (StartsWith(data, "-----BEGIN ")) return kKeyFilePem;
    if (StartsWith(data, "---- BEGIN SSH2 ENCRYPTED PRIVAT")) return kKeyFileSsh2Encrypted;
    return kKeyFileUnrecognised;
}
