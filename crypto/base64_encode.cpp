/*
 * Packs one to three bytes into the top of a 24-bit group and reads it back as 6-bit alphabet
 * indexes.
 */
#include "crypto/base64.h"

#include <cstdint>

void Base64EncodeGroup(const unsigned char* in, int count, char* out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (count < 1 || count > 3) return;
    uint32_t group = uint32_t(in[0]) << 16;
    if (count > 1) group |= uint32_t(in[1]) << 8;
    if (count > 2) group |= in[2];
    // The single byte 0x4D gives indexes 19 and 16, hence "TQ==".
    for (int i = 0; i < 4; ++i) out[i] = i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
}
