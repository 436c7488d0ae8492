// SHA-256 (FIPS 180-2) as a streaming digest.
//
// Sha256Hasher is a plain value: it holds no pointers, so a copy made at
// any point is an independent state that continues from the same input. A
// state is used as Sha256Begin, any number of Sha256Add, one Sha256Finish.
#ifndef KEYFERRY_CRYPTO_SHA256_H
#define KEYFERRY_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>

struct Sha256Hasher {
    uint32_t chain[8];
    unsigned char block[64];  // partial block, blockUsed bytes valid
    uint32_t blockUsed;       // 0..63 between calls
    uint32_t countHigh;       // total bytes added, 64 bits in two halves
    uint32_t countLow;
};

// Sets the standard initial value and empties the counters and the block.
void Sha256Begin(Sha256Hasher* h);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Sha256Add(Sha256Hasher* h, const void* data, size_t length);

// Appends the standard padding, writes the 32-byte digest to out and wipes
// *h (it needs a new Sha256Begin before any further use). out may not
// overlap *h.
void Sha256Finish(Sha256Hasher* h, unsigned char out[32]);

// Sha256Begin, one Sha256Add, Sha256Finish on a local state (wiped). out may
// overlap data.
void Sha256Once(const void* data, size_t length, unsigned char out[32]);

#endif
