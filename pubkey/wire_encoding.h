// The SSH wire encodings: length-prefixed strings and SSH-2 mpints, read
// through a WireCursor and written into caller buffers, and an mpint's
// exact encoding fed into a running hash. A bare uint32 field is read and
// written with byte_order.h's LoadBigEndian32 and StoreBigEndian32.
//
// Length rule: a uint32 used as a length is taken as a signed 32-bit value;
// 2^31 and above are negative and make the structure malformed.
//
// Readers never read a byte outside [position, position + remaining). A
// failed read returns null, allocates nothing and leaves the cursor (and
// every output argument) unchanged; truncation, a negative length and a
// length beyond the remaining bytes are all the same failure. A successful
// read advances the position and lowers remaining by the bytes consumed.
#ifndef KEYFERRY_PUBKEY_WIRE_ENCODING_H
#define KEYFERRY_PUBKEY_WIRE_ENCODING_H

#include <cstdint>

#include "pubkey/bignum.h"
#include "framework/base/byte_order.h"
#include "crypto/sha1.h"
#include "crypto/sha512.h"
#include "pubkey/wire_cursor.h"

// Reads one string (uint32 n, then n bytes). Returns a pointer to its n
// bytes inside the caller's buffer (valid as long as that buffer; nothing
// is copied) and stores n in *length; an empty string gives a non-null
// pointer and 0. Null when fewer than 4 bytes remain, n is negative or n
// exceeds the bytes that remain after the length field.
const unsigned char* GetString(WireCursor* c, int32_t* length);

// Reads one string and compares it with the text expected (its strlen
// bytes, no terminator): true and advanced on an exact match; false, the
// cursor unchanged, on a read failure or any other content or length.
bool GetExpectedString(WireCursor* c, const char* expected);

// Reads a string as a signed mpint: a first byte of 0x80 or more marks a
// negative number, which is refused. An empty string reads as zero. Returns
// a new Bignum owned by the caller, or null.
Bignum GetMpint(WireCursor* c);

// Reads a string as an unsigned magnitude (any bytes, leading zeros
// allowed; empty reads as zero). Returns a new Bignum owned by the caller,
// or null.
Bignum GetMpintUnsigned(WireCursor* c);

// Writes uint32 n and the n bytes (bytes may be null when n is 0; it may
// not overlap out[0..3]). Returns n + 4; for n < 0 or n > 0x7fffffff - 4
// it writes nothing and returns -1.
int32_t PutString(unsigned char* out, const void* bytes, int32_t n);

// Writes x as an SSH-2 mpint: uint32 n = floor(BignumBitLength(x) / 8) + 1,
// then n bytes most significant first. A number whose bit length is a
// multiple of 8 gets a leading zero byte, and zero is written as length 1
// with one zero byte. Returns the bytes written, BignumSsh2Size(x); the
// caller provides that much room.
int32_t PutMpint(unsigned char* out, const BignumWord* x);

// The bytes PutMpints needs for count numbers (each non-null): the sum of
// their BignumSsh2Size.
int32_t MpintsSize(const BignumWord* const* numbers, int count);

// Writes the count numbers with PutMpint one after the other; returns the
// bytes written, MpintsSize(numbers, count). The caller provides that room.
int32_t PutMpints(unsigned char* out, const BignumWord* const* numbers, int count);

// A new buffer (FreeMemory) of the string name (left out when name is null)
// followed by the count numbers as mpints; *length (when non-null) gets its
// size. The key blobs are built this way.
unsigned char* NewMpintBlob(const char* name, const BignumWord* const* numbers, int count, int* length);

// Feeds exactly the bytes PutMpint would write for x into a running hash.
// The staging buffer is wiped before return.
void HashMpint(Sha1Hasher* h, const BignumWord* x);
void HashMpint(Sha512Hasher* h, const BignumWord* x);

#endif
