// Every key fingerprint: the MD5 form the agent's key list and balloons
// show ("xx:xx:...:xx") and the SHA-256 form of ssh-keygen -l and ssh-add -l
// ("SHA256:" and unpadded Base64), of SSH-2 public blobs and of SSH-1 keys.
#ifndef KEYFERRY_PUBKEY_FINGERPRINT_H
#define KEYFERRY_PUBKEY_FINGERPRINT_H

#include <cstdint>

struct RsaKey;

// Writes the 16 digest bytes as "xx:xx:...:xx" (47 characters) and a
// terminating zero into out.
void WriteFingerprintHex(const unsigned char digest[16], char out[48]);

// New text (FreeMemory) "<name> <bits> xx:...:xx", the digest being MD5 of
// blob.
char* FormatBlobFingerprint(const char* name, int32_t bits, const unsigned char* blob, int32_t length);

// The length of a SHA-256 fingerprint: "SHA256:" and the unpadded Base64 of
// the 32 digest bytes.
constexpr int kSha256FingerprintLength = 50;

// Writes the fingerprint of digest and a terminating zero into out.
void WriteSha256Fingerprint(const unsigned char digest[32], char out[kSha256FingerprintLength + 1]);

// WriteSha256Fingerprint of SHA-256 of bytes[0..length-1] (an SSH-2 public
// blob; a certificate is fingerprinted over its key's blob, as ssh-keygen -l
// does). bytes may be null when length is 0.
void WriteBlobSha256Fingerprint(const unsigned char* bytes, int32_t length,
                                char out[kSha256FingerprintLength + 1]);

// Writes "<bits> xx:xx:...:xx" (MD5 of the modulus bytes then the exponent
// bytes), then " <comment>" when the key has one and there is room, into
// buffer, at most capacity - 1 characters and a terminating zero. A
// capacity below 1 writes nothing. modulus and exponent must be present.
void Ssh1Fingerprint(const RsaKey* key, char* buffer, int32_t capacity);

// The SHA-256 fingerprint of an SSH-1 key: SHA-256 of the bytes its MD5
// fingerprint covers (the modulus, then the exponent, each big-endian
// without leading zeros), as OpenSSH printed it for SSH-1 keys.
void Ssh1Sha256Fingerprint(const RsaKey* key, char out[kSha256FingerprintLength + 1]);

#endif
