// Reading PuTTY private key files (PPK), versions 1, 2 and 3.
//
// Version 3 differs from 2 after the public section: an encrypted file
// carries its Argon2 parameters (ppk_key_derivation.h, whose caps refuse a
// hostile file as a format error before anything costly happens), Argon2
// gives the cipher key, IV and MAC key, and the MAC is HMAC-SHA-256 (64
// hexadecimal digits; a plain file's MAC key is empty).
//
// Both readers take the file's bytes (never modified) and hand out constant
// error texts (key_file_errors.h) through *error; callers never free them.
#ifndef KEYFERRY_KEYFILES_PPK_READER_H
#define KEYFERRY_KEYFILES_PPK_READER_H

#include <cstdint>

#include "agent/key_types.h"

// Distinguished result of LoadPpkKey: not a key, compared by identity.
extern UserKey* const WrongPassphrase;

// Reads the public blob only: no passphrase, no decryption, no integrity
// check, no warning box, whatever the version or the Encryption value.
// Success: returns a new byte array (FreeMemory) holding the blob, sets
// *blobLength, sets *algorithmName (when given) to the algorithm table's
// constant name, and *comment (when given) to a new zero-terminated copy of
// the comment (FreeMemory); *error is left as it was.
// Failure: returns null with *error = "not a PuTTY SSH-2 private key" (first
// header missing or not a known version) or "file format error"; the other
// outputs are left as they were.
unsigned char* ReadPpkPublicBlob(const unsigned char* data, int32_t length, const char** algorithmName,
                                 int32_t* blobLength, char** comment, const char** error);

// The format version named by the first header (1, 2 or 3), or 0 when it is
// none of them or cannot be read. Reads the first line only.
int PpkFileVersion(const unsigned char* data, int32_t length);

// True when the file reads as a PPK file up to its public section and its
// Encryption value is exactly "aes256-cbc". Reads no further; pure.
bool PpkFileIsEncrypted(const unsigned char* data, int32_t length);

// The Encryption value of a file that reads as a PPK file up to its public
// section, as a KeyFileEncryption (key_file_type.h); kKeyFilePlain for any
// other file. Reads no further; pure.
int PpkFileEncryption(const unsigned char* data, int32_t length);

// The value of the first line (the algorithm name as written, known to the
// key tables or not) as a new text (FreeMemory), its length in *textLength
// (zero bytes included); null when the first header or its value cannot be
// read. Reads the first line only.
char* ReadPpkAlgorithmText(const unsigned char* data, int32_t length, int32_t* textLength);

// Loads the complete key. For an encrypted version 3 file this runs Argon2
// with the file's parameters (within the caps): call it without holding a
// lock that others wait for. passphrase (zero-terminated, any length, may be
// null) is needed only for an encrypted file. A version 1 file shows the
// format warning box at once, on every call with warnVersion1 set, and the
// call waits until the box is closed; without it the caller warns
// (ShowPpkVersion1Warning) as it sees fit.
// Results:
//   a new UserKey (keyData from the algorithm's createKey, comment owned by
//     the record); *error = null;
//   WrongPassphrase: integrity mismatch in an encrypted file;
//     *error = "wrong passphrase";
//   null: *error = null when no first header can be read at all, otherwise
//     "not a PuTTY SSH-2 private key", "file format error", "MAC failed"
//     (mismatch in a plain file), "createkey failed", for a version 3 file
//     one of the Argon2 limit texts (key_file_errors.h: the parameters are
//     refused before anything is derived) or kPpkArgon2OutOfMemory (the
//     parameters are within the limits but their memory could not be
//     allocated; then *argon2MemoryKiB, when given, receives the file's
//     Argon2-Memory, and the program goes on).
// Every decrypted byte, derived key and MAC key, and Argon2's memory, is
// wiped before release.
UserKey* LoadPpkKey(const unsigned char* data, int32_t length, const char* passphrase, const char** error,
                    uint32_t* argon2MemoryKiB = nullptr, bool warnVersion1 = true);

// The text of the version 1 warning box (lines separated by LF) and its caption.
extern const char kPpkVersion1Warning[];
extern const char kPpkVersion1WarningCaption[];

// Shows the version 1 warning box (no owner, an OK button) and returns once
// it is closed.
void ShowPpkVersion1Warning();

#endif
