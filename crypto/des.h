// DES (FIPS 46-3) and triple DES, in the modes SSH uses: CBC, triple-DES
// outer CBC, triple-DES SDCTR (RFC 4344 counter) and the SSH-1 triple-DES
// "inner-CBC" (three whole-buffer CBC passes, each with its own chaining
// value).
//
// Blocks are handled as two big-endian 32-bit words, the first four bytes
// forming the left half. Keys are 8 bytes per DES key; the parity bits are
// ignored. Chaining values live in the schedules and are updated by every
// mode call, so successive calls continue one stream.
//
// Mode calls work in place on length bytes; length must be a multiple of 8
// (the caller's duty). Only whole blocks are processed: a trailing partial
// block, and everything for a length <= 0, is left untouched.
//
// Schedules and contexts hold key material: wipe them (WipeMemory) when
// done.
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

// Triple DES, EDE: schedules[0..2] hold K1, K2, K3. The chaining value of
// the outer-CBC and SDCTR modes is that of schedules[0].
struct TripleDesContext {
    DesSchedule schedules[3];
};

// K1 = key bytes 0-7, K2 = 8-15, K3 = 16-23; chaining values zero.
void TripleDesSetKey(TripleDesContext* c, const unsigned char key[24]);
// Loads 8 bytes into the chaining value of schedules[0].
void TripleDesSetIv(TripleDesContext* c, const unsigned char iv[8]);

// Outer CBC: block = chain = E_K3(D_K2(E_K1(block XOR chain))).
void TripleDesCbcEncrypt(TripleDesContext* c, unsigned char* data, int32_t length);
// Outer CBC: block = D_K1(E_K2(D_K3(block))) XOR chain, chain = ciphertext.
void TripleDesCbcDecrypt(TripleDesContext* c, unsigned char* data, int32_t length);
// SDCTR, encryption and decryption alike: block ^= E_K3(D_K2(E_K1(chain))),
// then chain + 1 as a 64-bit big-endian integer, wrapping at the top.
void TripleDesSdctr(TripleDesContext* c, unsigned char* data, int32_t length);

// SSH-1 triple DES: one set of three schedules per direction, both loaded
// with the same 24-byte key.
struct Ssh1TripleDesContext {
    TripleDesContext encrypt;
    TripleDesContext decrypt;
};

void Ssh1TripleDesSetKey(Ssh1TripleDesContext* c, const unsigned char key[24]);
// Inner CBC: CBC-encrypt the whole buffer with K1, CBC-decrypt it with K2,
// CBC-encrypt it with K3 (encrypting set).
void Ssh1TripleDesEncrypt(Ssh1TripleDesContext* c, unsigned char* data, int32_t length);
// Inner CBC: CBC-decrypt with K3, CBC-encrypt with K2, CBC-decrypt with K1
// (decrypting set).
void Ssh1TripleDesDecrypt(Ssh1TripleDesContext* c, unsigned char* data, int32_t length);

// SSH-1 inner-CBC decryption of length bytes in place with the two-key
// form K1 = key bytes 0-7, K2 = 8-15, K3 = K1, zero chaining values; the
// schedules are wiped before return. length a multiple of 8.
void TripleDesDecrypt16(const unsigned char key[16], unsigned char* data, int length);

#endif
