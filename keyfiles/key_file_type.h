// Recognising what kind of key file a block of bytes holds.
#ifndef KEYFERRY_KEYFILES_KEY_FILE_TYPE_H
#define KEYFERRY_KEYFILES_KEY_FILE_TYPE_H

#include <cstdint>

enum KeyFileType {
    kKeyFileTooShort = 0,         // fewer than 32 bytes
    kKeyFileUnrecognised = 1,     // none of the signatures below
    kKeyFileSsh1 = 2,             // "SSH PRIVATE KEY FILE FORMAT 1.1\n"
    kKeyFilePpk = 3,              // "PuTTY-User-Key-File-"
    kKeyFilePem = 4,              // "-----BEGIN "
    kKeyFileSsh2Encrypted = 5,    // "---- BEGIN SSH2 ENCRYPTED PRIVAT"
};

// Whether a key file's private part is encrypted, as its public part says.
enum KeyFileEncryption {
    kKeyFilePlain = 0,          // PPK "Encryption: none"; SSH-1 cipher 0
    kKeyFileEncrypted = 1,      // PPK "Encryption: aes256-cbc"; SSH-1 triple DES
    kKeyFileUnknownCipher = 2,  // any other PPK Encryption value (loading it fails)
};

// Returns one of the codes above, testing the signatures in the order of
// their codes (first match wins), byte for byte and case-sensitively. Reads
// at most the first 32 bytes of data; data may be null when length < 32.
// A negative length counts as too short.
int DetectKeyFileType(const unsigned char* data, int32_t length);

#endif
