/*
 * Computes BLAKE2b digests incrementally over 128-byte blocks. Begin folds the lengths into the
 * chaining value and queues a key as the first block. Add then compresses input once more is known
 * to follow it, and Finish compresses the held-back block with the last-block flag set. The byte
 * counter is an input to every compression, so it is advanced before each Compress call. The state
 * carries everything between calls, and Finish wipes it, so another digest needs a new Begin.
 */
#include "crypto/blake2b.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {

// The SHA-512 initial value (the same constants, RFC 7693 section 2.6).
const uint64_t kBlake2bIv[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Each row orders the sixteen message words for one round, and Compress hands them to its eight
// Mix calls in pairs.
const unsigned char kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};  // rounds 10 and 11 use rows 0 and 1 again

// The sums wrap modulo 2^64 by design. Each step uses the value just written by the one before, so
// the statements cannot be reordered.
inline void Mix(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = RotateRight64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = RotateRight64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = RotateRight64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = RotateRight64(v[b] ^ v[c], 63);
}

// The compression function F of RFC 7693 section 3.2 on one block; the
// working vector and message words are wiped, since a keyed or Argon2
// digest's blocks are secret.
void Compress(Blake2bHasher* h, const unsigned char* block, bool last) {
    uint64_t m[16];
    uint64_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLittleEndian64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h->chain[i];
        v[i + 8] = kBlake2bIv[i];
    }
    // The counter already includes this block's message or key bytes, but no padding.
    v[12] ^= h->countLow;
    v[13] ^= h->countHigh;
    if (last) v[14] = ~v[14];
    for (int round = 0; round < 12; ++round) {
        const unsigned char* s = kSigma[round % 10];
        // Four calls mix the columns of the 4x4 working vector, then four mix its diagonals, which
        // spreads each column's changes to the others.
        Mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        Mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        Mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        Mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        Mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        Mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        Mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        Mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h->chain[i] ^= v[i] ^ v[i + 8];
    WipeMemory(m, sizeof m);
    WipeMemory(v, sizeof v);
}

// An unsigned sum smaller than its addend has wrapped: countLow at 2^64 - 28 plus 128 gives 100,
// so the carry goes into countHigh.
void Count(Blake2bHasher* h, uint64_t bytes) {
    h->countLow += bytes;
    if (h->countLow < bytes) ++h->countHigh;
}

}  // namespace

void Blake2bBegin(Blake2bHasher* h, size_t outputLength, const void* key, size_t keyLength) {
    if (outputLength == 0 || outputLength > kBlake2bMaxOutput || keyLength > kBlake2bMaxKey) {
        FatalError("BLAKE2b: output length %u or key length %u out of range", static_cast<unsigned>(outputLength),
                   static_cast<unsigned>(keyLength));
    }
    // For a 32-byte digest without a key, chain[0] is XORed with 0x01010020; a 16-byte key makes
    // that 0x01011020.
    for (int i = 0; i < 8; ++i) h->chain[i] = kBlake2bIv[i];
    // Parameter block: digest length, key length, fanout 1, depth 1.
    h->chain[0] ^= 0x01010000u ^ (static_cast<uint64_t>(keyLength) << 8) ^ outputLength;
    h->outputLength = static_cast<uint32_t>(outputLength);
    h->countLow = 0;
    h->countHigh = 0;
    h->blockUsed = 0;
    std::memset(h->block, 0, sizeof h->block);
    if (keyLength > 0) {
        // The key, padded with zeros to a whole block, is the first block.
        std::memcpy(h->block, key, keyLength);
        // Marking the block full leaves it uncompressed, so with an empty message Finish can still
        // treat the key block as the last one.
        h->blockUsed = kBlake2bBlock;
    }
}

void Blake2bAdd(Blake2bHasher* h, const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // A full block stays buffered until more input proves it is not the last.
    while (length > 0) {
        if (h->blockUsed == kBlake2bBlock) {
            Count(h, kBlake2bBlock);
            Compress(h, h->block, false);
            h->blockUsed = 0;
        }
        if (h->blockUsed == 0) {
            // The strict comparison leaves 1 to 128 bytes for the buffer. From an empty buffer,
            // 300 bytes compress two blocks and keep 44, while 256 compress one and keep 128.
            while (length > kBlake2bBlock) {
                Count(h, kBlake2bBlock);
                Compress(h, p, false);
                p += kBlake2bBlock;
                length -= kBlake2bBlock;
            }
        }
        size_t take = kBlake2bBlock - h->blockUsed;
        if (take > length) take = length;
        std::memcpy(h->block + h->blockUsed, p, take);
        h->blockUsed += static_cast<uint32_t>(take);
        p += take;
        length -= take;
    }
}

void Blake2bFinish(Blake2bHasher* h, unsigned char* out) {
    Count(h, h->blockUsed);
    // Bytes beyond blockUsed may be left from an earlier block and would change the digest if not
    // zeroed.
    std::memset(h->block + h->blockUsed, 0, kBlake2bBlock - h->blockUsed);
    Compress(h, h->block, true);
    // All 64 bytes are serialized first, so an output length that is not a multiple of 8 can be
    // cut mid-word.
    unsigned char digest[kBlake2bMaxOutput];
    for (int i = 0; i < 8; ++i) StoreLittleEndian64(digest + 8 * i, h->chain[i]);
    std::memcpy(out, digest, h->outputLength);
    WipeMemory(digest, sizeof digest);
    WipeMemory(h, sizeof *h);
}

void Blake2bOnce(const void* data, size_t length, unsigned char* out, size_t outputLength) {
    Blake2bHasher h;
    Blake2bBegin(&h, outputLength, nullptr, 0);
    Blake2bAdd(&h, data, length);
    Blake2bFinish(&h, out);
}
