// The portable G on 64-bit words (RFC 9106 sections 3.5 and 3.6).
#include "crypto/argon2_compress.h"

#include <cstring>

#include "framework/base/byte_order.h"

namespace {

// a + b + 2 * lo(a) * lo(b): the multiplication that makes G costly to
// build in hardware.
inline uint64_t BlaMka(uint64_t a, uint64_t b) {
    // Masking both factors keeps only their low halves; the sums and the doubling wrap modulo
    // 2^64. With a = 2^32 + 3 and b = 5 the product term is 2 * 3 * 5 = 30, giving 2^32 + 38.
    return a + b + 2 * (a & 0xffffffffu) * (b & 0xffffffffu);
}

// Each step reads what the step before it wrote, so the order is fixed, and the four references
// must name distinct words.
inline void Gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = BlaMka(a, b);
    d = RotateRight64(d ^ a, 32);
    c = BlaMka(c, d);
    b = RotateRight64(b ^ c, 24);
    a = BlaMka(a, b);
    d = RotateRight64(d ^ a, 16);
    c = BlaMka(c, d);
    b = RotateRight64(b ^ c, 63);
}

// The permutation P on sixteen words, given as their places in the block.
inline void Permute(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t& v4, uint64_t& v5,
                    uint64_t& v6, uint64_t& v7, uint64_t& v8, uint64_t& v9, uint64_t& v10, uint64_t& v11,
                    uint64_t& v12, uint64_t& v13, uint64_t& v14, uint64_t& v15) {
    Gb(v0, v4, v8, v12);
    Gb(v1, v5, v9, v13);
    Gb(v2, v6, v10, v14);
    Gb(v3, v7, v11, v15);
    // Diagonals of the 4 x 4 arrangement: each call mixes one word from each finished column, so
    // these four must follow the four above.
    Gb(v0, v5, v10, v15);
    Gb(v1, v6, v11, v12);
    Gb(v2, v7, v8, v13);
    Gb(v3, v4, v9, v14);
}

}  // namespace

void Argon2CompressPortable(const uint64_t* x, const uint64_t* y, uint64_t* next, bool accumulate,
                            uint64_t* scratch) {
    uint64_t* r = scratch;
    uint64_t* z = scratch + kArgon2BlockWords;
    for (int i = 0; i < kArgon2BlockWords; ++i) r[i] = x[i] ^ y[i];
    // z is permuted in place while r stays intact for the final XOR.
    std::memcpy(z, r, kArgon2BlockWords * sizeof *z);
    for (int i = 0; i < 8; ++i) {
        uint64_t* q = z + 16 * i;
        Permute(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14],
                q[15]);
    }
    // Needs the finished rows: i = 3 takes words 6, 7, 22, 23 and so on up to 118, 119.
    for (int i = 0; i < 8; ++i) {
        uint64_t* q = z + 2 * i;
        Permute(q[0], q[1], q[16], q[17], q[32], q[33], q[48], q[49], q[64], q[65], q[80], q[81], q[96], q[97],
                q[112], q[113]);
    }
    // Accumulating reads next, so it must already hold a block.
    if (accumulate) {
        for (int i = 0; i < kArgon2BlockWords; ++i) next[i] ^= z[i] ^ r[i];
    } else {
        for (int i = 0; i < kArgon2BlockWords; ++i) next[i] = z[i] ^ r[i];
    }
}
