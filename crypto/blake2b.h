// BLAKE2b (RFC 7693) as a streaming digest with any output length from 1
// to 64 bytes and an optional key of up to 64 bytes.
//
// Blake2bHasher is a plain value like the other digest states: it holds no
// pointers, so a copy continues independently from the same input. A state
// is used as Blake2bBegin, any number of Blake2bAdd, one Blake2bFinish.
#ifndef KEYFERRY_CRYPTO_BLAKE2B_H
#define KEYFERRY_CRYPTO_BLAKE2B_H

#include <cstddef>
#include <cstdint>

constexpr size_t kBlake2bBlock = 128;
constexpr size_t kBlake2bMaxOutput = 64;
constexpr size_t kBlake2bMaxKey = 64;

struct Blake2bHasher {
    uint64_t chain[8];
    unsigned char block[kBlake2bBlock];  // blockUsed bytes valid
    uint32_t blockUsed;                  // 0..128: the last block is held back until Finish
    uint32_t outputLength;               // 1..64
    uint64_t countLow;                   // bytes compressed so far, 128 bits in two halves
    uint64_t countHigh;
};

// Starts a digest of outputLength bytes (1..64) under a key of keyLength
// bytes (0..64; key may be null when keyLength is 0). Out-of-range lengths
// are a programming error: they end the process through FatalError.
void Blake2bBegin(Blake2bHasher* h, size_t outputLength, const void* key, size_t keyLength);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Blake2bAdd(Blake2bHasher* h, const void* data, size_t length);

// Writes the outputLength-byte digest to out and wipes *h. out may not
// overlap *h.
void Blake2bFinish(Blake2bHasher* h, unsigned char* out);

// Unkeyed digest of one message in one call; out may overlap data.
void Blake2bOnce(const void* data, size_t length, unsigned char* out, size_t outputLength);

#endif
