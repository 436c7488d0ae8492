// Reading SSH-1 RSA private key files (format 1.1).
//
// The readers never modify the caller's bytes, so the same file can be read
// again (public part first, then load attempts with other passphrases).
// Error texts are constants; callers never free them.
#ifndef KEYFERRY_KEYFILES_SSH1_KEY_READER_H
#define KEYFERRY_KEYFILES_SSH1_KEY_READER_H

#include <cstdint>

#include "pubkey/rsa.h"

// Public part only; no passphrase needed. *blob = null and *blobLength = 0 on
// entry. Returns 1 with *blob = a new array (FreeMemory) holding
// Ssh1PublicBlob of the key, and *comment (when given) = a new copy of the
// comment (FreeMemory); *error is not written. Returns 0 on failure: with
// *error untouched for fewer than 32 bytes, otherwise "not an SSH-1 RSA file"
// or "file format error".
int ReadSsh1PublicPart(const unsigned char* data, int32_t length, unsigned char** blob, int32_t* blobLength,
                       char** comment, const char** error);

// Loads the whole key into the caller's record, which must hold no numbers
// and no comment. passphrase (zero-terminated, any length; null counts as
// empty) is used only when the file is encrypted. Returns 1 with a complete
// key that passed RsaCheckKey, -1 with "wrong passphrase" when the check
// bytes differ, 0 otherwise ("not an SSH-1 RSA file", "file format error",
// "rsa_verify failed"; nothing written for fewer than 32 bytes). error may be
// null. On failure the record holds no numbers and no comment again, so it
// can be passed to another attempt.
int LoadSsh1Key(const unsigned char* data, int32_t length, RsaKey* key, const char* passphrase,
                const char** error);

// True when the data is an SSH-1 key file whose private section is
// encrypted (cipher type 3): its passphrase is then tested only by two check
// bytes, which a wrong passphrase passes about once in 65,536 files. Reads
// at most the first 34 bytes.
bool Ssh1KeyFileIsEncrypted(const unsigned char* data, int32_t length);

// The file body after the 32-byte identification string: body[0..length-1].
// Fills key (zeroed on entry) and, when publicOnly is set, stops after the
// comment. comment (may be null) receives a new copy of the comment. Results
// as for LoadSsh1Key; error must not be null. The private section is
// decrypted in a private copy, which is wiped with the derived key before
// return. On failure key holds no numbers and no comment, and *comment is
// not written.
int ParseSsh1KeyBody(const unsigned char* body, int32_t length, RsaKey* key, bool publicOnly,
                     const char* passphrase, char** comment, const char** error);

#endif
