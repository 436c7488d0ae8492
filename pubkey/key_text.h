// Texts shared by the key algorithms: public numbers in hexadecimal and
// MD5 fingerprints.
#ifndef KEYFERRY_PUBKEY_KEY_TEXT_H
#define KEYFERRY_PUBKEY_KEY_TEXT_H

#include <cstdint>

#include "pubkey/bignum.h"

// New text (FreeMemory) "0x<hex>,0x<hex>,..." of count numbers (each
// non-null), lowercase, each with max(1, ceil(bits/4)) digits.
char* FormatHexNumbers(const BignumWord* const* numbers, int count);

// Writes the 16 digest bytes as "xx:xx:...:xx" (47 characters) and a
// terminating zero into out.
void WriteFingerprintHex(const unsigned char digest[16], char out[48]);

// New text "<name> <bits> xx:...:xx", the digest being MD5 of blob.
char* FormatBlobFingerprint(const char* name, int32_t bits, const unsigned char* blob, int32_t length);

// The SHA-256 fingerprint as ssh-keygen -l and ssh-add -l show it:
// "SHA256:" and the unpadded Base64 of the 32 digest bytes.
constexpr int kSha256FingerprintLength = 50;

// Writes the fingerprint of digest and a terminating zero into out.
void WriteSha256Fingerprint(const unsigned char digest[32], char out[kSha256FingerprintLength + 1]);

// WriteSha256Fingerprint of SHA-256 of bytes[0..length-1] (an SSH-2 public
// blob).
void WriteBlobSha256Fingerprint(const unsigned char* bytes, int32_t length,
                                char out[kSha256FingerprintLength + 1]);

#endif
