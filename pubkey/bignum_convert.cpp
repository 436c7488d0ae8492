// Big-endian bytes, the SSH-1 and SSH-2 sizes, and bit and byte access.
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"

Bignum BignumFromBigEndian(const unsigned char* bytes, int32_t n) {
    Bignum x = BignumAlloc(n / 4 + (n % 4 != 0 ? 1 : 0));  // ceil(n/4) without overflow
    for (int32_t k = 0; k < n; ++k) {
        // With n = 5, input byte 0 becomes value byte 4, the low byte of word 2, and input byte 4
        // the low byte of word 1.
        const int32_t v = n - 1 - k;  // value byte that input byte k becomes
        x[v / 4 + 1] |= static_cast<BignumWord>(bytes[k]) << (8 * (v % 4));
    }
    BignumTrim(x);
    return x;
}

int32_t BignumReadSsh1(const unsigned char* data, int32_t available, Bignum* result) {
    if (available < 2) return -1;
    const int32_t bits = (static_cast<int32_t>(data[0]) << 8) | data[1];
    const int32_t w = (bits + 7) / 8;  // <= 8192
    // A count of 9 bits needs 2 magnitude bytes, so available must be at least 4.
    if (available - 2 < w) return -1;
    if (result) *result = BignumFromBigEndian(data + 2, w);
    return w + 2;
}

int32_t BignumWriteSsh1(unsigned char* out, const BignumWord* x) {
    const int32_t bits = BignumBitLength(x);
    // Only 16 bits of the count are stored, while the loop below writes by the full count; hence
    // the caller's limit.
    out[0] = static_cast<unsigned char>(bits >> 8);
    out[1] = static_cast<unsigned char>(bits);
    const int32_t w = (bits + 7) / 8;
    for (int32_t i = 0; i < w; ++i) out[2 + i] = static_cast<unsigned char>(BignumGetByte(x, w - 1 - i));
    return BignumSsh1Size(x);
}

int32_t BignumSsh1Size(const BignumWord* x) {
    const int32_t bits = BignumBitLength(x);
    // Rounds up without adding 7 first, which could overflow for a huge count; 9 bits give 2 + 1 +
    // 1 = 4.
    return 2 + bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// 7 bits give 5 bytes; 8 bits give 6, the extra one for the sign.
int32_t BignumSsh2Size(const BignumWord* x) { return 4 + BignumBitLength(x) / 8 + 1; }

int32_t BignumBitLength(const BignumWord* x) {
    const int32_t top = HighestWordIndex(x, BignumLength(x));
    if (top == 0) return 0;
    // Word top is non-zero, so the shifting ends. With top = 2 and that word 1, 31 shifts leave
    // bits = 1: the result is 33.
    int32_t bits = 32;
    BignumWord w = x[top];
    while ((w & 0x80000000u) == 0) {
        w <<= 1;
        --bits;
    }
    return 32 * (top - 1) + bits;
}

int BignumGetByte(const BignumWord* x, int32_t i) {
    if (i < 0 || i / 4 >= BignumLength(x)) return 0;  // i / 4: 4 L may not fit
    return static_cast<int>((x[i / 4 + 1] >> (8 * (i % 4))) & 0xff);
}

void BignumPutBit(Bignum x, int32_t i, int v) {
    if (i < 0 || i / 32 >= BignumLength(x)) return;  // outside the number's words
    // Bit 37 is bit 5 of word 2.
    const BignumWord mask = static_cast<BignumWord>(1) << (i % 32);
    if (v)
        x[i / 32 + 1] |= mask;
    else
        x[i / 32 + 1] &= ~mask;
}
