/*
 * Hashes a message piece by piece. Md5Add counts the bytes and passes them to AddToBlocks, whose
 * callback runs Md5Compress to fold a 64-byte block into chain. Md5Finish sends its padding and
 * length through Md5Add too, so the tail takes the same path as the message, and then writes chain
 * out. Everything kept between calls sits in the hasher, so Md5Begin has to run before the first
 * Md5Add reads it.
 */
#include "crypto/md5.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "crypto/digest_blocks.h"
#include "framework/base/memory.h"

namespace {

// floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4.
const uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round of 16 steps, its four columns used in rotation: step 22 takes row 1, column 2,
// a rotation by 14.
const int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One 64-byte block into the chaining value; x is scratch for the 16
// message words (the caller wipes it).
void Md5Compress(uint32_t chain[4], const unsigned char* block, uint32_t x[16]) {
    for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian32(block + 4 * i);
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        // The round picks the mixing function and the order in which the message words are read; &
        // 15 keeps k inside x. At i = 20, k = 101 & 15 = 5.
        switch (i >> 4) {
            case 0: f = (b & c) | (~b & d); k = i; break;
            case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) & 15; break;
            case 2: f = b ^ c ^ d; k = (3 * i + 5) & 15; break;
            default: f = c ^ (b | ~d); k = (7 * i) & 15; break;
        }
        uint32_t t = a + f + kMd5Sines[i] + x[k];
        // t already holds the old a, so a can be overwritten; b changes last because c needs its
        // old value.
        a = d;
        d = c;
        c = b;
        b = b + RotateLeft32(t, kMd5Shifts[i >> 4][i & 3]);
    }
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
}

}  // namespace

void Md5Begin(Md5Hasher* h) {
    h->chain[0] = 0x67452301;
    h->chain[1] = 0xefcdab89;
    h->chain[2] = 0x98badcfe;
    h->chain[3] = 0x10325476;
    std::memset(h->block, 0, sizeof h->block);
    h->blockUsed = 0;
    h->countHigh = 0;
    h->countLow = 0;
}

void Md5Add(Md5Hasher* h, const void* data, size_t length) {
    if (length == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t count = ((static_cast<uint64_t>(h->countHigh) << 32) | h->countLow) + length;  // wraps at 2^64
    h->countHigh = static_cast<uint32_t>(count >> 32);
    h->countLow = static_cast<uint32_t>(count);

    uint32_t x[16];
    AddToBlocks<64>(h->block, &h->blockUsed, p, length,
                    [&](const unsigned char* block) { Md5Compress(h->chain, block, x); });
    WipeMemory(x, sizeof x);
}

void Md5Finish(Md5Hasher* h, unsigned char out[16]) {
    unsigned char tail[64 + 8];
    // Message length in bits, little-endian.
    StoreLittleEndian32(tail + 64, h->countLow << 3);
    // The three bits shifted out of countLow move into the high word: 0x20000000 bytes give low 0
    // and high 1.
    StoreLittleEndian32(tail + 68, (h->countHigh << 3) | (h->countLow >> 29));
    std::memset(tail, 0, 64);
    tail[0] = 0x80;
    // Fills up to byte 56 of a block, leaving 8 for the length. With 3 bytes used it is 53; with
    // 60 used the length no longer fits, so 60 bytes run on into the next block.
    size_t padLength = h->blockUsed < 56 ? 56 - h->blockUsed : 120 - h->blockUsed;  // 1..64
    Md5Add(h, tail, padLength);
    Md5Add(h, tail + 64, 8);  // completes the last block
    for (int i = 0; i < 4; ++i) StoreLittleEndian32(out + 4 * i, h->chain[i]);
    WipeMemory(tail, sizeof tail);
    WipeMemory(h, sizeof *h);
}

void Md5Once(const void* data, size_t length, unsigned char out[16]) {
    Md5Hasher h;
    Md5Begin(&h);
    Md5Add(&h, data, length);
    Md5Finish(&h, out);  // wipes h
}
