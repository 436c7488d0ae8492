// Argon2 (RFC 9106, version 0x13): the memory-hard password hash in its
// three variants, with the variable-length hash H' that extends BLAKE2b
// past 64 bytes of output.
//
// The lanes are filled one after another on the calling thread (the result
// is the same as with one thread per lane). The memory block comes from
// TryAllocArray, so a block the heap cannot give is a failure the caller
// reports (one file's key derivation, not the program, fails); it is wiped
// before it is released, and so is every temporary.
#ifndef KEYFERRY_CRYPTO_ARGON2_H
#define KEYFERRY_CRYPTO_ARGON2_H

#include <cstddef>
#include <cstdint>

enum class Argon2Type : uint32_t { kArgon2d = 0, kArgon2i = 1, kArgon2id = 2 };

struct Argon2Parameters {
    Argon2Type type;
    uint32_t memoryKiB;  // m: at least 8 x lanes, at most kArgon2MaxMemoryKiB
    uint32_t passes;     // t: at least 1
    uint32_t lanes;      // p: 1 .. 0xffffff
};

// The block array must fit AllocArray's limit of 0x7fffffff bytes; callers
// that take parameters from a file set far lower caps of their own.
constexpr uint32_t kArgon2MaxMemoryKiB = 0x7fffffffu / 1024;

// True when Argon2 would accept these parameters for a tag of tagLength
// bytes (at least 4). Pure; allocates nothing.
bool Argon2ParametersValid(const Argon2Parameters& parameters, size_t tagLength);

// Writes the tagLength-byte tag of password under salt, secret and
// associated data (each may be null with length 0; every length below
// 2^32) into tag. Returns false, writing nothing and allocating nothing,
// when Argon2ParametersValid refuses the parameters or a length does not
// fit 32 bits; false too, writing nothing, when the memory block
// (memoryKiB KiB, rounded down to whole segments) cannot be allocated, and
// then *outOfMemory (when given) is set true; it is false otherwise. tag
// may not overlap the inputs.
bool Argon2Derive(const Argon2Parameters& parameters, const void* password, size_t passwordLength,
                  const void* salt, size_t saltLength, const void* secret, size_t secretLength,
                  const void* associated, size_t associatedLength, unsigned char* tag, size_t tagLength,
                  bool* outOfMemory = nullptr);

// The variable-length hash H'^T(input) of RFC 9106 section 3.3: T = outLength
// bytes (at least 1, below 2^32) of BLAKE2b output chained past 64 bytes.
// out may not overlap input.
void Argon2Hash(const void* input, size_t inputLength, unsigned char* out, size_t outLength);

#endif
