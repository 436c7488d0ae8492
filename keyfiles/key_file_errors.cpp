/*
 * Defines the error texts that the key-file readers hand out, and a test that sorts out those
 * refusing Argon2 parameters. Each text is one array with one address, so callers can compare
 * pointers instead of characters. Including the header matters here: its extern declarations give
 * these const arrays external linkage, which C++ would otherwise deny them.
 */
#include "keyfiles/key_file_errors.h"

const char kReaderFormatError[] = "file format error";
const char kReaderWrongPassphrase[] = "wrong passphrase";

const char kPpkNotPpk[] = "not a PuTTY SSH-2 private key";
const char kPpkMacFailed[] = "MAC failed";
const char kPpkCreateKeyFailed[] = "createkey failed";

const char kPpkUnknownKeyDerivation[] = "its Key-Derivation is none of Argon2id, Argon2i and Argon2d";
const char kPpkArgon2TooMuchMemory[] = "its Argon2-Memory is above the limit of 262144 KiB (256 MiB)";
const char kPpkArgon2TooLittleMemory[] =
    "its Argon2-Memory is below Argon2's least of 8 KiB per lane of Argon2-Parallelism";
const char kPpkArgon2NoPasses[] = "its Argon2-Passes is 0; Argon2 needs at least 1";
const char kPpkArgon2TooMuchWork[] =
    "its Argon2-Memory times Argon2-Passes is above the limit of 2097152 KiB-passes (256 MiB x 8, 8 MiB x 256)";
const char kPpkArgon2NoLanes[] = "its Argon2-Parallelism is 0; Argon2 needs at least 1 lane";
const char kPpkArgon2TooManyLanes[] = "its Argon2-Parallelism is above the limit of 16 lanes";
const char kPpkArgon2SaltLength[] = "its Argon2-Salt is not 8 to 64 bytes long (16 to 128 hexadecimal digits)";
const char kPpkArgon2OutOfMemory[] = "not enough memory for its Argon2 parameters";

// Compares addresses, not characters: a copy of one of these texts gives false, and so does null.
// A new limit text must also be added to kLimits to be recognised.
bool IsPpkArgon2LimitError(const char* error) {
    static const char* const kLimits[] = {
        kPpkUnknownKeyDerivation, kPpkArgon2TooMuchMemory, kPpkArgon2TooLittleMemory, kPpkArgon2NoPasses,
        kPpkArgon2TooMuchWork,    kPpkArgon2NoLanes,       kPpkArgon2TooManyLanes,    kPpkArgon2SaltLength,
    };
    for (const char* limit : kLimits) {
        if (error == limit) return true;
    }
    return false;
}

const char kSsh1NotSsh1[] = "not an SSH-1 RSA file";
const char kSsh1VerifyFailed[] = "rsa_verify failed";
