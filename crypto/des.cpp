/*
 * Runs DES on blocks held as two 32-bit words, with the S-boxes and the round permutation merged
 * into tables built at compile time. DesSetKey spreads the key into sixteen subkeys laid out the
 * way RoundFunction reads them, and DesCore runs the rounds forwards or backwards over them. The
 * CBC functions wrap DesCore and keep their chaining value in the schedule, so one schedule serves
 * one stream in one direction at a time. TripleDesDecrypt16 chains three such passes over the
 * whole buffer.
 */
#include "crypto/des.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {

// FIPS 46-3 tables. Bit positions count from 1 at the most significant
// bit of the input.
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t kFinalPermutation[64] = {  // inverse of the initial permutation
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

// The first 28 entries select C and the rest D. Positions 8, 16 and so on up to 64 do not occur,
// which is how the parity bits drop out.
constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

// The first 24 entries draw only on C and the last 24 only on D; eight of the 56 positions are
// left out in each round.
constexpr uint8_t kPermutedChoice2[48] = {  // positions in the 56-bit C||D
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// The shifts add up to 28, a full turn, so C and D end the sixteenth round where they started.
constexpr uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kRoundPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr uint8_t kSboxes[8][64] = {  // [box][16 * row + column]
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Moves bit table[j] of an inBits-wide input to bit j of an
// outBits-wide output (both counted from 1 at the top).
constexpr uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    // Shifting out left makes the first table entry the top output bit. With a 64-bit input, entry
    // 58 reads the bit at shift 64 - 58 = 6.
    for (int j = 0; j < outBits; ++j) out = (out << 1) | ((in >> (inBits - table[j])) & 1);
    return out;
}

// S-box j followed by the round permutation P, indexed by the raw 6-bit
// group b1..b6 (row b1b6, column b2b3b4b5).
struct DesRoundTables {
    // P only moves bits, so permuting each S-box output in its own nibble and XORing the eight
    // results equals permuting the combined 32-bit word. That lets a round do without a Permute
    // call.
    uint32_t sp[8][64];
    constexpr DesRoundTables() : sp() {
        for (int box = 0; box < 8; ++box) {
            for (int v = 0; v < 64; ++v) {
                // The outer two bits pick the row and the middle four the column. For v = 37
                // (binary 100101) the row is 3 and the column 2; box 0 holds 8 there, placed as
                // 0x80000000, which P moves to 0x00800000.
                int row = ((v >> 4) & 2) | (v & 1);
                int column = (v >> 1) & 15;
                uint64_t nibble = static_cast<uint64_t>(kSboxes[box][16 * row + column]) << (28 - 4 * box);
                sp[box][v] = static_cast<uint32_t>(Permute(nibble, 32, kRoundPermutation, 32));
            }
        }
    }
};

constexpr DesRoundTables kDes{};

// The cipher function f(R, K) of one round; subkey in two words as stored.
inline uint32_t RoundFunction(uint32_t r, const uint32_t* subkey) {
    // E expands R into eight overlapping 6-bit groups: group j is R's bits
    // 4j .. 4j+5 (from 1 at the top) with bit 0 meaning bit 32.
    uint32_t rotated = RotateRight32(r, 1);
    // The eighth group is R's bits 28 to 32 followed by bit 1. It wraps around the low end, so it
    // needs a left rotation, while the other seven can be cut from the right-rotated word.
    uint32_t last = RotateLeft32(r, 1);
    uint32_t k0 = subkey[0], k1 = subkey[1];
    // Even groups take their key bits from k0 and odd ones from k1, one byte per group from the
    // top down. The mask comes after the XOR and removes the neighbouring groups' bits from both
    // operands.
    return kDes.sp[0][((rotated >> 26) ^ (k0 >> 24)) & 0x3f] ^ kDes.sp[1][((rotated >> 22) ^ (k1 >> 24)) & 0x3f] ^
           kDes.sp[2][((rotated >> 18) ^ (k0 >> 16)) & 0x3f] ^ kDes.sp[3][((rotated >> 14) ^ (k1 >> 16)) & 0x3f] ^
           kDes.sp[4][((rotated >> 10) ^ (k0 >> 8)) & 0x3f] ^ kDes.sp[5][((rotated >> 6) ^ (k1 >> 8)) & 0x3f] ^
           kDes.sp[6][((rotated >> 2) ^ k0) & 0x3f] ^ kDes.sp[7][(last ^ k1) & 0x3f];
}

// The 16 rounds between the initial and final permutations; decrypting
// runs the subkeys backwards.
void DesCore(const DesSchedule* s, uint32_t block[2], bool decrypt) {
    uint64_t x = Permute((static_cast<uint64_t>(block[0]) << 32) | block[1], 64, kInitialPermutation, 64);
    uint32_t left = static_cast<uint32_t>(x >> 32), right = static_cast<uint32_t>(x);
    for (int round = 0; round < 16; ++round) {
        // A round only XORs a function of one half into the other, so running the same rounds with
        // the subkeys in reverse order undoes them; RoundFunction itself never has to be inverted.
        const uint32_t* subkey = s->keys + 2 * (decrypt ? 15 - round : round);
        uint32_t next = left ^ RoundFunction(right, subkey);
        left = right;
        right = next;
    }
    // The last round's halves are not swapped: R16 comes first.
    x = Permute((static_cast<uint64_t>(right) << 32) | left, 64, kFinalPermutation, 64);
    block[0] = static_cast<uint32_t>(x >> 32);
    block[1] = static_cast<uint32_t>(x);
}

inline void Encrypt(const DesSchedule* s, uint32_t block[2]) { DesCore(s, block, false); }
inline void Decrypt(const DesSchedule* s, uint32_t block[2]) { DesCore(s, block, true); }

inline void LoadBlock(uint32_t block[2], const unsigned char* p) {
    block[0] = LoadBigEndian32(p);
    block[1] = LoadBigEndian32(p + 4);
}

inline void StoreBlock(unsigned char* p, const uint32_t block[2]) {
    StoreBigEndian32(p, block[0]);
    StoreBigEndian32(p + 4, block[1]);
}

// Division rounds down to whole blocks, so 20 bytes give 2 blocks and the last 4 bytes stay as
// they are. Zero and negative lengths give 0, and the CBC loops then do nothing.
int32_t WholeBlocks(int32_t length) { return length > 0 ? length / 8 : 0; }

}  // namespace

void DesSetKey(DesSchedule* s, const unsigned char key[8]) {
    uint64_t k = LoadBigEndian64(key);
    uint64_t cd = Permute(k, 64, kPermutedChoice1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < kKeyShifts[round]; ++i) {  // 28-bit rotations
            // The bit leaving position 27 comes back at the bottom, and the mask clears its copy
            // in bit 28: 0x08000001 becomes 0x00000003. C and D rotate separately and carry over
            // from round to round.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t subkey = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPermutedChoice2, 48);
        uint32_t even = 0, odd = 0;
        for (int group = 0; group < 8; ++group) {
            // Groups are taken from the top of the 48-bit subkey: group 0 at shift 42, group 7 at
            // shift 0.
            uint32_t bits = static_cast<uint32_t>(subkey >> (42 - 6 * group)) & 0x3f;
            if (group % 2 == 0) {
                // After four appends, group 0 sits at bit 24 and group 6 at bit 0, with groups 1
                // to 7 placed likewise in odd. RoundFunction's key shifts depend on exactly this
                // layout.
                even = (even << 8) | bits;
            } else {
                odd = (odd << 8) | bits;
            }
        }
        s->keys[2 * round] = even;
        s->keys[2 * round + 1] = odd;
    }
    // Setting a key discards any chaining value, so DesSetIv has to come after DesSetKey.
    s->chain[0] = s->chain[1] = 0;
    WipeMemory(&k, sizeof k);
    WipeMemory(&cd, sizeof cd);
}

void DesSetIv(DesSchedule* s, const unsigned char iv[8]) { LoadBlock(s->chain, iv); }

// The input is fully loaded before anything is stored, which is why in and out may be the same
// buffer.
void DesEncryptBlock(const DesSchedule* s, const unsigned char in[8], unsigned char out[8]) {
    uint32_t block[2];
    LoadBlock(block, in);
    Encrypt(s, block);
    StoreBlock(out, block);
    WipeMemory(block, sizeof block);
}

void DesDecryptBlock(const DesSchedule* s, const unsigned char in[8], unsigned char out[8]) {
    uint32_t block[2];
    LoadBlock(block, in);
    Decrypt(s, block);
    StoreBlock(out, block);
    WipeMemory(block, sizeof block);
}

void DesCbcEncrypt(DesSchedule* s, unsigned char* data, int32_t length) {
    for (int32_t n = WholeBlocks(length); n > 0; --n, data += 8) {
        uint32_t block[2];
        LoadBlock(block, data);
        block[0] ^= s->chain[0];
        block[1] ^= s->chain[1];
        Encrypt(s, block);
        StoreBlock(data, block);
        // The ciphertext just produced masks the next block, and it stays in the schedule so that
        // a later call picks up where this one stopped.
        s->chain[0] = block[0];
        s->chain[1] = block[1];
    }
}

void DesCbcDecrypt(DesSchedule* s, unsigned char* data, int32_t length) {
    uint32_t block[2];
    uint32_t saved[2];
    for (int32_t n = WholeBlocks(length); n > 0; --n, data += 8) {
        LoadBlock(block, data);
        // StoreBlock overwrites the ciphertext in place, yet the next block needs it as its
        // chaining value, so it is saved before decryption.
        saved[0] = block[0];
        saved[1] = block[1];
        Decrypt(s, block);
        block[0] ^= s->chain[0];
        block[1] ^= s->chain[1];
        StoreBlock(data, block);
        s->chain[0] = saved[0];
        s->chain[1] = saved[1];
    }
    WipeMemory(block, sizeof block);  // plaintext
}

void TripleDesDecrypt16(const unsigned char key[16], unsigned char* data, int length) {
    DesSchedule k1, k2;  // K3 = K1, with a chaining value of its own
    DesSetKey(&k1, key);
    DesSetKey(&k2, key + 8);
    // The copy is taken while k1's chaining value is still zero. One schedule could not serve both
    // K1 passes, because the first leaves the last ciphertext block in its chain and the final
    // pass must start from zero.
    DesSchedule k3 = k1;
    // Encryption runs encrypt, decrypt, encrypt under K1, K2 and K3, so its passes are undone in
    // reverse: decrypt with K3, encrypt with K2, decrypt with K1. Each pass needs the previous
    // one's output.
    DesCbcDecrypt(&k3, data, length);
    DesCbcEncrypt(&k2, data, length);
    DesCbcDecrypt(&k1, data, length);
    WipeMemory(&k1, sizeof k1);
    WipeMemory(&k2, sizeof k2);
    WipeMemory(&k3, sizeof k3);
}
