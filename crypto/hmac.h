// HMAC (RFC 2104) over MD5, SHA-1, SHA-256, SHA-384 and SHA-512.
//
// An HmacContext holds three digest states of the underlying hash: inner
// (after absorbing key XOR 0x36 over one block: 64 bytes, 128 for SHA-384
// and SHA-512), outer (after key
// XOR 0x5c), and working (the MAC in progress). The key itself is not
// kept. Contexts are plain values; the caller wipes one with WipeMemory
// when it is done with the key.
//
// Use: HmacSetup once per key, then for each message HmacStart, any number
// of HmacAdd, HmacResult. HmacResult leaves inner and outer intact, so the
// next message can start at once.
#ifndef KEYFERRY_CRYPTO_HMAC_H
#define KEYFERRY_CRYPTO_HMAC_H

#include <cstddef>
#include <cstdint>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha384.h"
#include "crypto/sha512.h"

template <typename Hasher>
struct HmacContext {
    Hasher inner;
    Hasher outer;
    Hasher working;
};

typedef HmacContext<Md5Hasher> HmacMd5Context;
typedef HmacContext<Sha1Hasher> HmacSha1Context;
typedef HmacContext<Sha256Hasher> HmacSha256Context;
typedef HmacContext<Sha384Hasher> HmacSha384Context;
typedef HmacContext<Sha512Hasher> HmacSha512Context;

// Loads a key of keyLength bytes (key may be null when keyLength is 0). A
// key longer than the hash's block is first replaced by its digest, as
// RFC 2104 says. The
// key buffer may overlap nothing in *c. Starts a message, as HmacStart.
void HmacSetup(HmacMd5Context* c, const void* key, size_t keyLength);
void HmacSetup(HmacSha1Context* c, const void* key, size_t keyLength);
void HmacSetup(HmacSha256Context* c, const void* key, size_t keyLength);
void HmacSetup(HmacSha384Context* c, const void* key, size_t keyLength);
void HmacSetup(HmacSha512Context* c, const void* key, size_t keyLength);

// Begins a new message: copies the inner state into the working state.
void HmacStart(HmacMd5Context* c);
void HmacStart(HmacSha1Context* c);
void HmacStart(HmacSha256Context* c);
void HmacStart(HmacSha384Context* c);
void HmacStart(HmacSha512Context* c);

// Feeds message bytes into the working state.
void HmacAdd(HmacMd5Context* c, const void* data, size_t length);
void HmacAdd(HmacSha1Context* c, const void* data, size_t length);
void HmacAdd(HmacSha256Context* c, const void* data, size_t length);
void HmacAdd(HmacSha384Context* c, const void* data, size_t length);
void HmacAdd(HmacSha512Context* c, const void* data, size_t length);

// Writes the full MAC (the digest size of the hash) and wipes the working
// state and every temporary. out may not overlap *c.
void HmacResult(HmacMd5Context* c, unsigned char out[16]);
void HmacResult(HmacSha1Context* c, unsigned char out[20]);
void HmacResult(HmacSha256Context* c, unsigned char out[32]);
void HmacResult(HmacSha384Context* c, unsigned char out[48]);
void HmacResult(HmacSha512Context* c, unsigned char out[64]);

// HMAC-SHA-1 of one message under one key; the context is wiped before
// return. out may overlap key or data.
void HmacSha1Once(const void* key, size_t keyLength, const void* data, size_t dataLength,
                  unsigned char out[20]);

#endif
