/*
 * Turns a stream of bytes into a SHA-256 digest. The hasher holds eight chain words, the partial
 * block and the byte count; Sha256Add updates the count, then has AddToBlocks call Sha256Compress
 * through a callback that shares one schedule buffer for the whole call. Sha256Finish works out
 * length and padding from the state, feeds both back through Sha256Add and only then reads chain.
 */
#include "crypto/sha256.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "crypto/digest_blocks.h"
#include "framework/base/memory.h"

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64
// primes.
const uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One 64-byte block into the chaining value; w is scratch for the message
// schedule (the caller wipes it).
void Sha256Compress(uint32_t chain[8], const unsigned char* block, uint32_t w[64]) {
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian32(block + 4 * t);
    // Each further word depends only on words up to 16 places back, so the schedule can be filled
    // in one forward pass: w[16] uses w[0], w[1], w[9] and w[14].
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = RotateRight32(w[t - 15], 7) ^ RotateRight32(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = RotateRight32(w[t - 2], 17) ^ RotateRight32(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    // h is the eighth working word here, not the hasher that the functions below call h.
    uint32_t e = chain[4], f = chain[5], g = chain[6], h = chain[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t sum1 = RotateRight32(e, 6) ^ RotateRight32(e, 11) ^ RotateRight32(e, 25);
        // Bit by bit, e selects: f where its bit is 1, g where it is 0.
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + sum1 + choose + kSha256Rounds[t] + w[t];
        uint32_t sum0 = RotateRight32(a, 2) ^ RotateRight32(a, 13) ^ RotateRight32(a, 22);
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        // The shift runs from h down to a so that each word is read before it is overwritten; e
        // and a are the two that take in new material.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adds the state from before the block back in, modulo 2^32; without it the rounds could be
    // run backwards from the result.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    chain[5] += f;
    chain[6] += g;
    chain[7] += h;
}

}  // namespace

void Sha256Begin(Sha256Hasher* h) {
    // First 32 bits of the fractional parts of the square roots of the
    // first 8 primes.
    static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h->chain, kInitial, sizeof kInitial);
    std::memset(h->block, 0, sizeof h->block);
    h->blockUsed = 0;
    h->countHigh = 0;
    h->countLow = 0;
}

void Sha256Add(Sha256Hasher* h, const void* data, size_t length) {
    // Leaves before the pointer is used, so a null data with length 0 does not get to AddToBlocks.
    if (length == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t count = ((static_cast<uint64_t>(h->countHigh) << 32) | h->countLow) + length;  // wraps at 2^64
    h->countHigh = static_cast<uint32_t>(count >> 32);
    h->countLow = static_cast<uint32_t>(count);

    uint32_t w[64];
    AddToBlocks<64>(h->block, &h->blockUsed, p, length,
                    [&](const unsigned char* block) { Sha256Compress(h->chain, block, w); });
    // w is derived from the message. One wipe after the last block is enough, as each compression
    // overwrites the whole array.
    WipeMemory(w, sizeof w);
}

void Sha256Finish(Sha256Hasher* h, unsigned char out[32]) {
    unsigned char tail[64 + 8];
    // Message length in bits, big-endian.
    StoreBigEndian32(tail + 64, (h->countHigh << 3) | (h->countLow >> 29));
    StoreBigEndian32(tail + 68, h->countLow << 3);
    std::memset(tail, 0, 64);
    tail[0] = 0x80;
    // Has to be worked out before the first Sha256Add, which changes blockUsed. 55 bytes used need
    // just the 0x80 byte; 56 used need a full 64, which puts the length into a further block.
    size_t padLength = h->blockUsed < 56 ? 56 - h->blockUsed : 120 - h->blockUsed;  // 1..64
    Sha256Add(h, tail, padLength);
    Sha256Add(h, tail + 64, 8);  // completes the last block
    for (int i = 0; i < 8; ++i) StoreBigEndian32(out + 4 * i, h->chain[i]);
    WipeMemory(tail, sizeof tail);
    WipeMemory(h, sizeof *h);
}

void Sha256Once(const void* data, size_t length, unsigned char out[32]) {
    Sha256Hasher h;
    Sha256Begin(&h);
    Sha256Add(&h, data, length);
    // out is first written here, after all the input has been read, which is why it may overlap
    // data.
    Sha256Finish(&h, out);  // wipes h
}
