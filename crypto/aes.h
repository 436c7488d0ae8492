// AES (FIPS-197) with 128-, 192- and 256-bit keys and 16-byte blocks, and
// CBC decryption, which is all that reading PPK files needs.
//
// Blocks are handled as four big-endian 32-bit words. The chaining value
// (the CBC IV) lives in the context and is updated by every CBC call, so
// successive calls continue one stream: two calls on 16 and 16 bytes equal
// one call on 32.
//
// CBC calls work in place on length bytes; length must be a multiple of
// 16 (the caller's duty). Only whole blocks are processed: a trailing
// partial block, and everything for a length <= 0, is left untouched.
//
// A context holds key schedules: wipe it (WipeMemory) when done.
#ifndef KEYFERRY_CRYPTO_AES_H
#define KEYFERRY_CRYPTO_AES_H

#include <cstdint>

struct AesContext {
    uint32_t encryptKeys[60];  // 4 * (rounds + 1) words in use
    uint32_t decryptKeys[60];  // equivalent inverse cipher: reversed, InvMixColumns on the inner rounds
    uint32_t chain[4];         // big-endian words of the IV
    int32_t rounds;            // 10, 12 or 14
};

// Expands a 16-, 24- or 32-byte key into both schedules and sets the
// chaining value to zero. Returns 1; any other keyLength returns 0 and
// leaves *c unchanged.
int AesSetKey(AesContext* c, const unsigned char* key, int32_t keyLength);

// Loads 16 bytes into the chaining value.
void AesSetIv(AesContext* c, const unsigned char iv[16]);

// One block through the cipher or its inverse; in and out may be equal.
// The chaining value is neither used nor changed.
void AesEncryptBlock(const AesContext* c, const unsigned char in[16], unsigned char out[16]);
void AesDecryptBlock(const AesContext* c, const unsigned char in[16], unsigned char out[16]);

// CBC decryption: block = D(block) XOR chain, chain = the ciphertext block.
void AesCbcDecrypt(AesContext* c, unsigned char* data, int32_t length);

// AES-256-CBC decryption of length bytes in place with a zero IV, on a
// fresh context that is wiped before return. length a multiple of 16.
void Aes256CbcDecrypt(const unsigned char key[32], unsigned char* data, int length);

#endif
