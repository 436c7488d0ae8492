/*
 * Computes SHA-1 over input that arrives in pieces. Sha1Add keeps the running byte count and lets
 * AddToBlocks drive Sha1Compress, which updates the five chain words. Sha1Finish closes the
 * message by adding padding and length as ordinary input, and reads the digest from chain only
 * after that.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "crypto/digest_blocks.h"
#include "framework/base/memory.h"

namespace {

// One 64-byte block into the chaining value; w is scratch for the message
// schedule (the caller wipes it).
void Sha1Compress(uint32_t chain[5], const unsigned char* block, uint32_t w[80]) {
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian32(block + 4 * t);
    // Stretches the 16 message words to 80, each from four earlier ones: w[16] comes from w[13],
    // w[8], w[2] and w[0].
    for (int t = 16; t < 80; ++t) w[t] = RotateLeft32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        // Four stages of 20 steps; the second and fourth mix alike and differ only in k.
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            // Majority: a result bit is set when at least two of the three inputs have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Computed before the shift below, which overwrites e and a.
        uint32_t temp = RotateLeft32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = RotateLeft32(b, 30);
        b = a;
        a = temp;
    }
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
}

}  // namespace

void Sha1Begin(Sha1Hasher* h) {
    h->chain[0] = 0x67452301;
    h->chain[1] = 0xefcdab89;
    h->chain[2] = 0x98badcfe;
    h->chain[3] = 0x10325476;
    h->chain[4] = 0xc3d2e1f0;
    std::memset(h->block, 0, sizeof h->block);
    h->blockUsed = 0;
    h->countHigh = 0;
    h->countLow = 0;
}

void Sha1Add(Sha1Hasher* h, const void* data, size_t length) {
    if (length == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t count = ((static_cast<uint64_t>(h->countHigh) << 32) | h->countLow) + length;  // wraps at 2^64
    h->countHigh = static_cast<uint32_t>(count >> 32);
    h->countLow = static_cast<uint32_t>(count);

    uint32_t w[80];
    AddToBlocks<64>(h->block, &h->blockUsed, p, length,
                    [&](const unsigned char* block) { Sha1Compress(h->chain, block, w); });
    WipeMemory(w, sizeof w);
}

void Sha1Finish(Sha1Hasher* h, unsigned char out[20]) {
    // The length is stored before any padding is added, because Sha1Add counts the padding as well
    // and would falsify it.
    unsigned char tail[64 + 8];
    // Message length in bits, big-endian.
    StoreBigEndian32(tail + 64, (h->countHigh << 3) | (h->countLow >> 29));
    StoreBigEndian32(tail + 68, h->countLow << 3);
    std::memset(tail, 0, 64);
    tail[0] = 0x80;
    size_t padLength = h->blockUsed < 56 ? 56 - h->blockUsed : 120 - h->blockUsed;  // 1..64
    Sha1Add(h, tail, padLength);
    Sha1Add(h, tail + 64, 8);  // completes the last block
    for (int i = 0; i < 5; ++i) StoreBigEndian32(out + 4 * i, h->chain[i]);
    WipeMemory(tail, sizeof tail);
    WipeMemory(h, sizeof *h);
}

void Sha1Once(const void* data, size_t length, unsigned char out[20]) {
    Sha1Hasher h;
    Sha1Begin(&h);
    Sha1Add(&h, data, length);
    // Sha1Finish wipes h, so the local state needs no wipe of its own here.
    Sha1Finish(&h, out);
}
