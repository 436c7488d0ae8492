// SHA-1 (FIPS 180-2) as a streaming digest.
//
// Sha1Hasher is a plain value: it holds no pointers, so a copy made at any
// point is an independent state that continues from the same input. A
// state is used as Sha1Begin, any number of Sha1Add, one Sha1Finish.
#ifndef KEYFERRY_CRYPTO_SHA1_H
#define KEYFERRY_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

struct Sha1Hasher {
    uint32_t chain[5];
    unsigned char block[64];  // partial block, blockUsed bytes valid
    uint32_t blockUsed;       // 0..63 between calls
    uint32_t countHigh;       // total bytes added, 64 bits in two halves
    uint32_t countLow;
};

// Sets the standard initial value and empties the counters and the block.
void Sha1Begin(Sha1Hasher* h);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Sha1Add(Sha1Hasher* h, const void* data, size_t length);

// Appends the standard padding, writes the 20-byte digest to out and wipes
// *h (it needs a new Sha1Begin before any further use). out may not
// overlap *h.
void Sha1Finish(Sha1Hasher* h, unsigned char out[20]);

// Sha1Begin, one Sha1Add, Sha1Finish on a local state (wiped). out may
// overlap data.
void Sha1Once(const void* data, size_t length, unsigned char out[20]);

#endif
