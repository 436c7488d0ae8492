// The Argon2 header lines of an encrypted PPK version 3 file and the keys
// derived from them.
//
// The Argon2 parameters come from the file and cannot be checked by its MAC
// until Argon2 has run, so a hostile file could ask for gigabytes or hours.
// PpkReadArgon2Lines therefore refuses, before anything is allocated or
// derived, every parameter set outside these caps, with a text that names
// the limit and its value (key_file_errors.h). The caps take in everything
// puttygen writes, whose default is 8192 KiB, 13 passes, 1 lane:
//   Key-Derivation      exactly "Argon2id", "Argon2i" or "Argon2d"
//   Argon2-Memory       8 x lanes .. 262144 KiB (256 MiB)
//   Argon2-Passes       1 .. and memory x passes <= 2097152 KiB-passes
//                       (2 GiB-passes: 256 MiB x 8, 8 MiB x 256)
//   Argon2-Parallelism  1 .. 16 lanes
//   Argon2-Salt         16 .. 128 hexadecimal digits (8 .. 64 bytes), even
// Each number is one or more decimal digits and nothing else: no sign, no
// blank, no other character; a number stops being added up once it passes
// its cap (its remaining characters must still be digits), so no value
// overflows (on 32-bit either).
#ifndef KEYFERRY_KEYFILES_PPK_KEY_DERIVATION_H
#define KEYFERRY_KEYFILES_PPK_KEY_DERIVATION_H

#include <cstddef>
#include <cstdint>

#include "crypto/argon2.h"
#include "keyfiles/ppk_lines.h"

constexpr uint32_t kPpkMaxArgon2MemoryKiB = 262144;
constexpr uint64_t kPpkMaxArgon2MemoryPasses = 2097152;  // KiB x passes
constexpr uint32_t kPpkMaxArgon2Lanes = 16;
constexpr size_t kPpkMinArgon2Salt = 8;
constexpr size_t kPpkMaxArgon2Salt = 64;

struct PpkArgon2Lines {
    Argon2Parameters parameters;
    unsigned char salt[kPpkMaxArgon2Salt];
    size_t saltLength;
};

// The derived material: Argon2's 80-byte tag of the passphrase, split as
// the cipher key, the CBC IV and the MAC key. Secret: wipe it after use.
constexpr size_t kPpkDerivedBytes = 80;
struct PpkDerivedKeys {
    unsigned char bytes[kPpkDerivedBytes];  // 0..31 key, 32..47 IV, 48..79 MAC key
    const unsigned char* CipherKey() const { return bytes; }
    const unsigned char* CipherIv() const { return bytes + 32; }
    const unsigned char* MacKey() const { return bytes + 48; }
};
constexpr size_t kPpkMacKeyLength = 32;

// Reads the five lines Key-Derivation, Argon2-Memory, Argon2-Passes,
// Argon2-Parallelism and Argon2-Salt, in that order, at the reader's
// position. True with *lines filled when every line is there and within
// the caps above; false otherwise, *lines then meaning nothing and *error
// saying why: kReaderFormatError for a missing or malformed line, one of
// the limit texts of key_file_errors.h for a value beyond the caps or a
// Key-Derivation that is not Argon2. Allocates only the line copies, never
// the Argon2 block.
bool PpkReadArgon2Lines(PpkLineReader* reader, PpkArgon2Lines* lines, const char** error);

// The limit text (key_file_errors.h) of the first cap the numbers are
// beyond, or null when they are within every cap (the check
// PpkReadArgon2Lines applies, and which PpkDeriveKeys relies on).
const char* PpkArgon2LimitText(const Argon2Parameters& parameters);
bool PpkArgon2ParametersWithinCaps(const Argon2Parameters& parameters);

// Argon2 of passphrase[0..passphraseLength-1] with the file's salt, no
// secret and no associated data, 80 bytes, into *keys. lines must have come
// from PpkReadArgon2Lines. The time this takes is Argon2's; it holds no lock.
// False, nothing written, when Argon2's memory (up to the 256 MiB cap)
// cannot be allocated: that is this file's failure, not the program's.
bool PpkDeriveKeys(const PpkArgon2Lines& lines, const char* passphrase, size_t passphraseLength,
                   PpkDerivedKeys* keys);

#endif
