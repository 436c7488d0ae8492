/*
 * Formats numbers as comma-separated hex in two passes, one measuring the text and one writing it
 * into a single allocation the caller releases.
 */
#include "pubkey/key_text.h"

#include <cstdio>
#include <cstring>

#include "framework/base/memory.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

int32_t HexDigitCount(const BignumWord* x) {
    // Rounds up, so 9 bits take 3 digits; a bit length of 0 still yields one digit.
    int32_t digits = (BignumBitLength(x) + 3) / 4;
    return digits > 0 ? digits : 1;
}

// Digit i counts from the least significant end.
char HexDigit(const BignumWord* x, int32_t i) {
    int byte = BignumGetByte(x, i / 2);
    // Two digits share a byte: for 0xa5, digit 0 is '5' and digit 1 is 'a'.
    return kHexDigits[(i % 2 == 0) ? (byte & 15) : (byte >> 4)];
}

}  // namespace

char* FormatHexNumbers(const BignumWord* const* numbers, int count) {
    // "0x" per number, a comma between numbers, the terminator.
    int32_t total = 1;
    // Must count exactly what the second loop writes, which has no bounds check.
    for (int i = 0; i < count; i++) {
        total += 2 + HexDigitCount(numbers[i]) + (i > 0 ? 1 : 0);
    }
    char* text = AllocArrayOf<char>(static_cast<uint32_t>(total));
    char* out = text;
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            *out++ = ',';
        }
        *out++ = '0';
        *out++ = 'x';
        for (int32_t d = HexDigitCount(numbers[i]) - 1; d >= 0; d--) {
            *out++ = HexDigit(numbers[i], d);
        }
    }
    *out = '\0';
    return text;
}
