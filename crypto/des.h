// DES (FIPS 46-3) in CBC mode, and the SSH-1 triple-DES "inner-CBC"
// decryption that reading SSH-1 key files needs (three whole-buffer CBC
// passes, each with its own chaining value).
//
// Blocks are handled as two big-endian 32-bit words, the first four bytes
// forming the left half. Keys are 8 bytes per DES key; the parity bits are
// ignored. Chaining values live in the schedules and are updated by every
// CBC call, so successive calls continue one stream.
//
// CBC calls work in place on length bytes; length must be a multiple of 8
// (the caller's duty). Only whole blocks are processed: a trailing partial
// block, and everything for a length <= 0, is left untouched.
//
// Schedules hold key material: wipe them (WipeMemory) when done.
#ifndef KEYFERRY_CRYPTO_DES_H
#define KEYFERRY_CRYPTO_DES_H

#include <cstdint>

struct DesSchedule {
    uint32_t keys[32];  // 16 subkeys, two words each: 6-bit groups 0,2,4,6 and 1,3,5,7, one per byte
    uint32_t chain[2];  // chaining value, big-endian halves
};

// Expands an 8-byte key; the chaining value becomes zero.
void DesSetKey(DesSchedule* s, const unsigned char key[8]);

// Loads 8 bytes into the chaining value.
void DesSetIv(DesSchedule* s, const unsigned char iv[8]);

// One block; in and out may be equal. The chaining value is not touched.
void DesEncryptBlock(const DesSchedule* s, const unsigned char in[8], unsigned char out[8]);
void DesDecryptBlock(const DesSchedule* s, const unsigned char in[8], unsigned char out[8]);

// CBC: block = E(block XOR chain), chain = block.
void DesCbcEncrypt(DesSchedule* s, unsigned char* data, int32_t length);
// CBC: block = D(block) XOR chain, chain = the ciphertext block.
void DesCbcDecrypt(DesSchedule* s, unsigned char* data, int32_t length);

// SSH-1 inner-CBC decryption of length bytes in place with the two-key
// form K1 = key bytes 0-7, K2 = 8-15, K3 = K1, zero chaining values; the
// schedules are wiped before return. length a multiple of 8.
void TripleDesDecrypt16(const unsigned char key[16], unsigned char* data, int length);

#endif
