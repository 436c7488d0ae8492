// Scalars mod L by shift and conditional subtraction, one bit at a time:
// slower than a folding reduction but short, and with nothing but masks
// deciding (the scalars are private keys and nonces).
#include "pubkey/scalar25519.h"

#include <cstdint>

#include "pubkey/masked_subtract.h"
#include "framework/base/memory.h"

namespace {

// L as eight 32-bit words, least significant first.
const uint32_t kOrder[8] = {0x5cf5d3ed, 0x5812631a, 0xa2f79cd6, 0x14def9de,
                            0x00000000, 0x00000000, 0x00000000, 0x10000000};

// value (count words, least significant first) mod L into out. The
// remainder r stays below L < 2^253; 2r + 1 < 2^254 fits eight words.
void ReduceWords(unsigned char out[32], const uint32_t* value, int count) {
    uint32_t r[8] = {};
    for (int bit = 32 * count - 1; bit >= 0; bit--) {
        uint32_t in = (value[bit / 32] >> (bit % 32)) & 1;
        for (int i = 7; i > 0; i--) {
            r[i] = (r[i] << 1) | (r[i - 1] >> 31);
        }
        r[0] = (r[0] << 1) | in;
        SubtractIfNotBelow(r, kOrder);
    }
    for (int i = 0; i < 32; i++) {
        out[i] = static_cast<unsigned char>(r[i / 4] >> (8 * (i % 4)));
    }
    WipeMemory(r, sizeof r);
}

void LoadWords(uint32_t* words, const unsigned char* bytes, int count) {
    for (int i = 0; i < count; i++) {
        words[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    }
}

}  // namespace

void ScalarReduce64(unsigned char out[32], const unsigned char in[64]) {
    uint32_t value[16];
    LoadWords(value, in, 16);
    ReduceWords(out, value, 16);
    WipeMemory(value, sizeof value);
}

void ScalarMultiplyAdd(unsigned char out[32], const unsigned char a[32], const unsigned char b[32],
                       const unsigned char c[32]) {
    uint32_t x[8], y[8];
    uint32_t t[17] = {};  // a b + c < 2^512 + 2^256: one word more
    LoadWords(x, a, 8);
    LoadWords(y, b, 8);
    LoadWords(t, c, 8);
    for (int i = 0; i < 8; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; j++) {
            carry += static_cast<uint64_t>(x[i]) * y[j] + t[i + j];
            t[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        // Row i leaves words up to i + 8; the carry may run on into i + 9.
        for (int k = i + 8; k < 17; k++) {
            carry += t[k];
            t[k] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
    }
    ReduceWords(out, t, 17);
    WipeMemory(x, sizeof x);
    WipeMemory(y, sizeof y);
    WipeMemory(t, sizeof t);
}

bool ScalarIsCanonical(const unsigned char s[32]) {
    uint32_t words[8];
    LoadWords(words, s, 8);
    for (int i = 7; i >= 0; i--) {
        if (words[i] != kOrder[i]) return words[i] < kOrder[i];
    }
    return false;  // equal to L
}
