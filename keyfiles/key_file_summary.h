// What a key file tells before its passphrase: its kind, whether its
// private part is encrypted, its comment and its public blob, for a front
// end that names a key before (or without) loading it.
#ifndef KEYFERRY_KEYFILES_KEY_FILE_SUMMARY_H
#define KEYFERRY_KEYFILES_KEY_FILE_SUMMARY_H

#include <cstdint>

#include "keyfiles/key_file_type.h"

struct KeyAlgorithm;

struct KeyFileSummary {
    int type = kKeyFileUnrecognised;        // kKeyFilePpk or kKeyFileSsh1
    const KeyAlgorithm* algorithm = nullptr;  // PPK: the key table of its algorithm; SSH-1: null
    int encryption = kKeyFilePlain;         // a KeyFileEncryption
    char* comment = nullptr;                // new text (FreeMemory)
    // PPK: the SSH-2 public blob; SSH-1: the SSH-1 public key form
    // (Ssh1PublicBlob, pubkey/rsa.h). A new array (FreeMemory).
    unsigned char* publicBlob = nullptr;
    int32_t publicLength = 0;
};

// Reads the public part of a PPK or SSH-1 key file: no passphrase, no
// decryption, no integrity check, no warning box. True with *summary filled
// (ReleaseKeyFileSummary frees it); false for any other file or one whose
// public part does not read, with *error set as ReadPpkPublicBlob or
// ReadSsh1PublicPart set it (left as it was for other kinds of file) and
// *summary left as it was.
bool ReadKeyFileSummary(const unsigned char* data, int32_t length, KeyFileSummary* summary, const char** error);

// Frees the comment and the blob and empties *summary.
void ReleaseKeyFileSummary(KeyFileSummary* summary);

#endif
