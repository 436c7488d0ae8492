// SHA-384 (FIPS 180-4) as a streaming digest: SHA-512's compression and
// padding with its own initial value and the first 48 bytes of the result.
//
// Sha384Hasher is a plain value, like Sha512Hasher (a copy continues
// independently). A state is used as Sha384Begin, any number of Sha384Add,
// one Sha384Finish.
#ifndef KEYFERRY_CRYPTO_SHA384_H
#define KEYFERRY_CRYPTO_SHA384_H

#include <cstddef>

#include "crypto/sha512.h"

struct Sha384Hasher {
    Sha512Hasher state;
};

// Sets SHA-384's initial value and empties the counters and the block.
void Sha384Begin(Sha384Hasher* h);

// Feeds length bytes (any length, 0 included; data may be null when length
// is 0). data may not overlap *h.
void Sha384Add(Sha384Hasher* h, const void* data, size_t length);

// Appends the padding, writes the 48-byte digest to out and wipes *h. out
// may not overlap *h.
void Sha384Finish(Sha384Hasher* h, unsigned char out[48]);

// Sha384Begin, one Sha384Add, Sha384Finish on a local state (wiped). out may
// overlap data.
void Sha384Once(const void* data, size_t length, unsigned char out[48]);

#endif
