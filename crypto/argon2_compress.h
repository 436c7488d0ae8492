// Argon2's compression function G on 1024-byte blocks (internal to crypto/):
// a portable version on 64-bit words and, on x86, one on SSE2 registers,
// whose 32 x 32 -> 64-bit multiply is exactly BlaMka's. They give the same
// result; Argon2ChooseCompress picks the faster one this processor runs.
#ifndef KEYFERRY_CRYPTO_ARGON2_COMPRESS_H
#define KEYFERRY_CRYPTO_ARGON2_COMPRESS_H

#include <cstdint>

constexpr int kArgon2BlockWords = 128;
// Two blocks and two words of slack, so that a version on 16-byte
// registers can align its half wherever the heap put the scratch area.
constexpr int kArgon2ScratchWords = 2 * kArgon2BlockWords + 2;

// next = P(R) ^ R with R = x ^ y (P on the eight rows, then the eight
// columns); with accumulate, that is XORed into next's old value instead.
// scratch is kArgon2ScratchWords words of the caller's, 8-byte aligned
// (wiped by the caller once, at the end of a derivation). next may not overlap x, y or scratch.
typedef void (*Argon2CompressFunction)(const uint64_t* x, const uint64_t* y, uint64_t* next, bool accumulate,
                                       uint64_t* scratch);

void Argon2CompressPortable(const uint64_t* x, const uint64_t* y, uint64_t* next, bool accumulate,
                            uint64_t* scratch);

// Null where the build has no SSE2 version (not x86) or the processor
// lacks SSE2 (a pre-2001 x86).
Argon2CompressFunction Argon2CompressSse2();

// The SSE2 version when there is one, else the portable one.
Argon2CompressFunction Argon2ChooseCompress();

#endif
