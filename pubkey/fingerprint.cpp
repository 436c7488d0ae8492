/*
 * Renders key digests as text: MD5 as colon-separated hex, SHA-256 as a prefix and unpadded
 * Base64. An SSH-2 blob is hashed in one call, while an SSH-1 key is hashed number by number
 * through a template that takes the hash as its parameter, so both of its fingerprints cover the
 * same bytes. The digest then goes to one of two writers that fill fixed-size arrays, which
 * callers must size in full.
 */
#include "pubkey/fingerprint.h"

#include <cstdio>
#include <cstring>

#include "crypto/base64.h"
#include "crypto/digest_ops.h"
#include "framework/base/memory.h"
#include "pubkey/bignum.h"
#include "pubkey/rsa.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Feeds x big-endian without leading zeros (SSH-1 fingerprints).
template <typename Ops>
void AddMagnitude(typename Ops::Hasher* h, const BignumWord* x) {
    // Rounding the bit length up to whole bytes skips leading zeros: 17 bits give 3 bytes, indices
    // 2 down to 0.
    for (int32_t i = (BignumBitLength(x) + 7) / 8 - 1; i >= 0; i--) {
        unsigned char byte = static_cast<unsigned char>(BignumGetByte(x, i));
        Ops::Add(h, &byte, 1);
    }
}

// The digest of an SSH-1 key's modulus, then its exponent.
template <typename Ops>
void Ssh1Digest(const RsaKey* key, unsigned char* out) {
    typename Ops::Hasher h;
    Ops::Begin(&h);
    // No length or separator goes between the numbers, so their order is part of the fingerprint.
    AddMagnitude<Ops>(&h, key->modulus);
    AddMagnitude<Ops>(&h, key->exponent);
    Ops::Finish(&h, out);
}

}  // namespace

void WriteFingerprintHex(const unsigned char digest[16], char out[48]) {
    for (int i = 0; i < 16; i++) {
        out[3 * i] = kHexDigits[digest[i] >> 4];
        out[3 * i + 1] = kHexDigits[digest[i] & 15];
        // The last group's separator slot, out[47], takes the terminator, so the 48 bytes are
        // filled exactly.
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
        // The last round, i = 30, has 2 bytes left and copies 3 characters, dropping the group's
        // fourth.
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

void Ssh1Fingerprint(const RsaKey* key, char* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity < 1) {
        return;
    }
    unsigned char digest[16];
    Ssh1Digest<Md5Ops>(key, digest);
    char hex[48];
    WriteFingerprintHex(digest, hex);
    char text[64];  // at most 10 digits, a blank, 47 characters
    snprintf(text, sizeof text, "%ld %s", static_cast<long>(BignumBitLength(key->modulus)), hex);

    // One byte is held back for the terminator; a capacity of 1 gives limit 0 and an empty string.
    size_t limit = static_cast<size_t>(capacity) - 1;
    size_t used = strlen(text);
    if (used > limit) {
        used = limit;
    }
    memcpy(buffer, text, used);
    // Needs room for the blank at least. With 52 characters of text and capacity 60, limit is 59,
    // so the blank and 6 comment characters fit.
    if (key->comment != nullptr && used < limit) {
        buffer[used++] = ' ';
        size_t commentLength = strlen(key->comment);
        if (commentLength > limit - used) {
            commentLength = limit - used;
        }
        memcpy(buffer + used, key->comment, commentLength);
        used += commentLength;
    }
    buffer[used] = '\0';
}

void Ssh1Sha256Fingerprint(const RsaKey* key, char out[kSha256FingerprintLength + 1]) {
    unsigned char digest[32];
    Ssh1Digest<Sha256Ops>(key, digest);
    WriteSha256Fingerprint(digest, out);
}
