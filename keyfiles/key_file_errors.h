// The key-file readers' error texts. Readers hand out these constants
// (callers never free them, and may tell them apart by identity); each
// says what is wrong with the file in words a user can act on, and
// CAgentCore::AddKeyFile passes the one of the attempt that failed on as
// its reason.
#ifndef KEYFERRY_KEYFILES_KEY_FILE_ERRORS_H
#define KEYFERRY_KEYFILES_KEY_FILE_ERRORS_H

// Both readers.
extern const char kReaderFormatError[];      // "file format error"
extern const char kReaderWrongPassphrase[];  // "wrong passphrase"

// The PPK reader.
extern const char kPpkNotPpk[];         // "not a PuTTY SSH-2 private key"
extern const char kPpkMacFailed[];      // a plain file's MAC does not match
extern const char kPpkCreateKeyFailed[];

// A version 3 file's key derivation: a Key-Derivation other than the three
// Argon2 variants, and Argon2 parameters beyond the caps of
// ppk_key_derivation.h, each naming the limit and its value; refused before
// anything is derived.
extern const char kPpkUnknownKeyDerivation[];
extern const char kPpkArgon2TooMuchMemory[];
extern const char kPpkArgon2TooLittleMemory[];
extern const char kPpkArgon2NoPasses[];
extern const char kPpkArgon2TooMuchWork[];
extern const char kPpkArgon2NoLanes[];
extern const char kPpkArgon2TooManyLanes[];
extern const char kPpkArgon2SaltLength[];
// Parameters within the caps whose memory the heap could not give.
extern const char kPpkArgon2OutOfMemory[];

// True for the texts above that refuse a file's Argon2 parameters (not
// the out-of-memory one).
bool IsPpkArgon2LimitError(const char* error);

// The SSH-1 reader.
extern const char kSsh1NotSsh1[];       // "not an SSH-1 RSA file"
extern const char kSsh1VerifyFailed[];  // "rsa_verify failed"

#endif
