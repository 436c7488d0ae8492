// MD5 (RFC 1321) as a streaming digest.
//
// Md5Hasher is a plain value: it holds no pointers, so a copy made at any
// point is an independent state that continues from the same input. A
// state is used as Md5Begin, any number of Md5Add, one Md5Finish.
#ifndef KEYFERRY_CRYPTO_MD5_H
#define KEYFERRY_CRYPTO_MD5_H

#include <cstddef>
#include <cstdint>

struct Md5Hasher {
    uint32_t chain[4];
    unsigned char block[64];  // partial block, blockUsed bytes valid
    uint32_t blockUsed;       // 0..63 between calls
    uint32_t countHigh;       // total bytes added, 64 bits in two halves
    uint32_t countLow;
};

// Sets the standard initial value and empties the counters and the block.
void Md5Begin(Md5Hasher* h);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Md5Add(Md5Hasher* h, const void* data, size_t length);

// Appends the standard padding, writes the 16-byte digest to out and wipes
// *h (it needs a new Md5Begin before any further use). out may not overlap
// *h.
void Md5Finish(Md5Hasher* h, unsigned char out[16]);

// Md5Begin, one Md5Add, Md5Finish on a local state (wiped). out may
// overlap data.
void Md5Once(const void* data, size_t length, unsigned char out[16]);

#endif
