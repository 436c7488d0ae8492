/*
 * Computes SHA-512 in 128-byte blocks with 64-bit words and a 128-bit byte count. Sha512Add
 * maintains the count and passes the input to AddToBlocks, which gets Sha512Compress as its
 * callback; Sha512Finish uses the same path for the padding and the length before it reads chain.
 * SHA-384 runs on this state as well: it replaces chain after Sha512Begin and keeps the first 48
 * of the 64 output bytes, so a change to the layout, the padding or the wiping here reaches it
 * too.
 */
#include "crypto/sha512.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "crypto/digest_blocks.h"
#include "framework/base/memory.h"

namespace {

// First 64 bits of the fractional parts of the cube roots of the first 80
// primes.
const uint64_t kSha512Rounds[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// One 128-byte block into the chaining value; w is scratch for the message
// schedule (the caller wipes it).
void Sha512Compress(uint64_t chain[8], const unsigned char* block, uint64_t w[80]) {
    // Loaded byte by byte order, most significant first, so the digest does not depend on the
    // machine's own byte order.
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian64(block + 8 * t);
    for (int t = 16; t < 80; ++t) {
        // Two rotations and a plain shift: the bits that the shift pushes out are lost, unlike in
        // sum0 and sum1 below, which rotate three times.
        uint64_t s0 = RotateRight64(w[t - 15], 1) ^ RotateRight64(w[t - 15], 8) ^ (w[t - 15] >> 7);
        uint64_t s1 = RotateRight64(w[t - 2], 19) ^ RotateRight64(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint64_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    uint64_t e = chain[4], f = chain[5], g = chain[6], h = chain[7];
    for (int t = 0; t < 80; ++t) {
        uint64_t sum1 = RotateRight64(e, 14) ^ RotateRight64(e, 18) ^ RotateRight64(e, 41);
        uint64_t choose = (e & f) ^ (~e & g);
        // Takes in the old h, the round constant and the schedule word; the sum wraps at 2^64, as
        // the algorithm requires. It goes into both the new e and the new a.
        uint64_t t1 = h + sum1 + choose + kSha512Rounds[t] + w[t];
        uint64_t sum0 = RotateRight64(a, 28) ^ RotateRight64(a, 34) ^ RotateRight64(a, 39);
        uint64_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint64_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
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

void Sha512Begin(Sha512Hasher* h) {
    // First 64 bits of the fractional parts of the square roots of the
    // first 8 primes.
    static const uint64_t kInitial[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                         0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                         0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    // Sha384Begin overwrites these words right after calling this function and relies on the rest
    // of the state being reset here.
    std::memcpy(h->chain, kInitial, sizeof kInitial);
    std::memset(h->block, 0, sizeof h->block);
    h->blockUsed = 0;
    h->countHigh = 0;
    h->countLow = 0;
}

void Sha512Add(Sha512Hasher* h, const void* data, size_t length) {
    if (length == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t low = h->countLow + static_cast<uint64_t>(length);
    // An unsigned sum that wrapped is smaller than either operand: 0xfffffffffffffff0 plus 0x20
    // gives 0x10, so 1 is carried. One addition can wrap only once, so the carry is never more
    // than 1.
    h->countHigh += low < h->countLow ? 1 : 0;  // carry into the top half
    h->countLow = low;

    uint64_t w[80];
    AddToBlocks<128>(h->block, &h->blockUsed, p, length,
                     [&](const unsigned char* block) { Sha512Compress(h->chain, block, w); });
    WipeMemory(w, sizeof w);
}

void Sha512Finish(Sha512Hasher* h, unsigned char out[64]) {
    // Room for the longest padding, 128 bytes, followed by the 16 length bytes. The length is
    // stored first because the Sha512Add calls below go on counting.
    unsigned char tail[128 + 16];
    // Message length in bits, 128 bits big-endian.
    StoreBigEndian64(tail + 128, (h->countHigh << 3) | (h->countLow >> 61));
    // Bytes times 8; the top three bits of countLow have gone into the high half above.
    StoreBigEndian64(tail + 136, h->countLow << 3);
    std::memset(tail, 0, 128);
    tail[0] = 0x80;
    // Brings the block to 112 bytes, leaving 16 for the length. With 100 used it is 12; with 120
    // used the length no longer fits, and 120 bytes reach position 112 of the next block.
    size_t padLength = h->blockUsed < 112 ? 112 - h->blockUsed : 240 - h->blockUsed;  // 1..128
    Sha512Add(h, tail, padLength);
    Sha512Add(h, tail + 128, 16);  // completes the last block
    // The length has just filled the last block, so chain now covers the whole padded message.
    for (int i = 0; i < 8; ++i) StoreBigEndian64(out + 8 * i, h->chain[i]);
    WipeMemory(tail, sizeof tail);
    // Clears the chain and the leftover message bytes in block; the cleared chain is no valid
    // starting value, hence the new Sha512Begin before reuse.
    WipeMemory(h, sizeof *h);
}

void Sha512Once(const void* data, size_t length, unsigned char out[64]) {
    Sha512Hasher h;
    Sha512Begin(&h);
    Sha512Add(&h, data, length);
    Sha512Finish(&h, out);  // wipes h
}
