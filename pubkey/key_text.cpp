#include "pubkey/key_text.h"

#include <cstdio>
#include <cstring>

#include "crypto/base64.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "framework/memory.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

int32_t HexDigitCount(const BignumWord* x) {
    int32_t digits = (BignumBitLength(x) + 3) / 4;
    return digits > 0 ? digits : 1;
}

// Digit i counts from the least significant end.
char HexDigit(const BignumWord* x, int32_t i) {
    int byte = BignumGetByte(x, i / 2);
    return kHexDigits[(i % 2 == 0) ? (byte & 15) : (byte >> 4)];
}

}  // namespace

char* FormatHexNumbers(const BignumWord* const* numbers, int count) {
    // "0x" per number, a comma between numbers, the terminator.
    int32_t total = 1;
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

void WriteFingerprintHex(const unsigned char digest[16], char out[48]) {
    for (int i = 0; i < 16; i++) {
        out[3 * i] = kHexDigits[digest[i] >> 4];
        out[3 * i + 1] = kHexDigits[digest[i] & 15];
        out[3 * i + 2] = (i < 15) ? ':' : '\0';
    }
}

char* FormatBlobFingerprint(const char* name, int32_t bits, const unsigned char* blob, int32_t length) {
    unsigned char digest[16];
    Md5Once(blob, static_cast<size_t>(length), digest);
    char hex[48];
    WriteFingerprintHex(digest, hex);
    return FormatNew("%s %ld %s", name, static_cast<long>(bits), hex);
}

void WriteSha256Fingerprint(const unsigned char digest[32], char out[kSha256FingerprintLength + 1]) {
    static const char kPrefix[] = "SHA256:";
    std::memcpy(out, kPrefix, sizeof kPrefix - 1);
    char* at = out + sizeof kPrefix - 1;
    // Ten groups of three bytes, then the last two: 40 + 3 characters.
    for (int i = 0; i < 32; i += 3) {
        const int count = 32 - i < 3 ? 32 - i : 3;
        char group[4];
        Base64EncodeGroup(digest + i, count, group);
        std::memcpy(at, group, static_cast<size_t>(count) + 1);
        at += count + 1;
    }
    *at = '\0';
}

void WriteBlobSha256Fingerprint(const unsigned char* bytes, int32_t length,
                                char out[kSha256FingerprintLength + 1]) {
    unsigned char digest[32];
    Sha256Once(bytes, static_cast<size_t>(length), digest);
    WriteSha256Fingerprint(digest, out);
}
