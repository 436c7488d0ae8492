// SHA-512 (FIPS 180-2) as a streaming digest.
//
// Sha512Hasher is a plain value: it holds no pointers, so a copy made at
// any point is an independent state that continues from the same input
// (DSA signing finishes such a copy while it goes on extending the
// original). A state is used as Sha512Begin, any number of Sha512Add, one
// Sha512Finish.
#ifndef KEYFERRY_CRYPTO_SHA512_H
#define KEYFERRY_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

struct Sha512Hasher {
    uint64_t chain[8];
    unsigned char block[128];  // partial block, blockUsed bytes valid
    uint32_t blockUsed;        // 0..127 between calls
    uint64_t countHigh;        // total bytes added, 128 bits in two halves
    uint64_t countLow;
};

// Sets the standard initial value and empties the counters and the block.
void Sha512Begin(Sha512Hasher* h);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Sha512Add(Sha512Hasher* h, const void* data, size_t length);

// Appends the standard padding, writes the 64-byte digest to out and wipes
// *h (it needs a new Sha512Begin before any further use). out may not
// overlap *h.
void Sha512Finish(Sha512Hasher* h, unsigned char out[64]);

// Sha512Begin, one Sha512Add, Sha512Finish on a local state (wiped). out may
// overlap data.
void Sha512Once(const void* data, size_t length, unsigned char out[64]);

#endif
