/*
 * Decodes one Base64 group by turning each character into a 6-bit value, checking where padding
 * stands, then packing the values into 24 bits.
 */
#include "crypto/base64.h"

#include <cstdint>

namespace {

// One above the largest digit value, 63, so padding can be told from data, while masking with 63
// turns it into zero bits.
const int kPadding = 64;
const int kInvalid = -1;

int CharacterValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPadding;
    return kInvalid;
}

}  // namespace

int Base64DecodeQuad(const char* in, unsigned char* out) {
    int values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = CharacterValue(in[i]);
        if (values[i] == kInvalid) return 0;
    }
    if (values[0] == kPadding || values[1] == kPadding) return 0;
    int count;
    if (values[2] == kPadding) {
        if (values[3] != kPadding) return 0;
        count = 1;
    } else if (values[3] == kPadding) {
        count = 2;
    } else {
        count = 3;
    }
    // "TWE=" has values 19, 22, 4 and 64, which pack to 0x4D6100; count 2 writes 0x4D and 0x61.
    uint32_t bits = 0;  // 24 bits; a padding character's bits are never written
    for (int i = 0; i < 4; ++i) bits = (bits << 6) | static_cast<uint32_t>(values[i] & 63);
    out[0] = static_cast<unsigned char>(bits >> 16);
    if (count > 1) out[1] = static_cast<unsigned char>(bits >> 8);
    if (count > 2) out[2] = static_cast<unsigned char>(bits);
    return count;
}
