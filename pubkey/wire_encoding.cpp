/*
 * Reads and writes SSH strings and mpints, the building blocks of key and signature blobs. The
 * readers all go through GetString, which does the bounds checks and moves the cursor; the others
 * add a content check or turn the bytes into a Bignum. The writers do not check room, so callers
 * size the buffer first, as NewMpintBlob does with MpintsSize before PutMpints. PutMpint and
 * HashMpintWith share one length rule, which keeps hashed and written forms identical.
 */
#include "pubkey/wire_encoding.h"

#include <cstring>

#include "framework/base/memory.h"

const unsigned char* GetString(WireCursor* c, int32_t* length) {
    if (c->remaining < 4) return nullptr;  // also refuses a corrupt negative count
    // A length field of ff ff ff ff becomes -1 and is refused by the next line.
    int32_t n = UnsignedToInt(LoadBigEndian32(c->position));
    if (n < 0) return nullptr;
    if (n > c->remaining - 4) return nullptr;  // remaining >= 4: no overflow
    const unsigned char* bytes = c->position + 4;
    c->position = bytes + n;
    c->remaining -= 4 + n;  // 4 + n <= remaining
    *length = n;
    return bytes;
}

bool GetExpectedString(WireCursor* c, const char* expected) {
    // GetString advances past any well-formed string, so the old position is needed to undo a read
    // whose content turns out not to match.
    WireCursor start = *c;
    int32_t n = 0;
    const unsigned char* bytes = GetString(c, &n);
    const size_t expectedLength = strlen(expected);
    if (bytes != nullptr && static_cast<size_t>(n) == expectedLength &&
        memcmp(bytes, expected, expectedLength) == 0) {
        return true;
    }
    *c = start;
    return false;
}

Bignum GetMpint(WireCursor* c) {
    WireCursor start = *c;
    int32_t n = 0;
    const unsigned char* bytes = GetString(c, &n);
    if (bytes == nullptr) return nullptr;
    // The sign is the top bit of the first byte: a lone 80 is refused, while 00 80 reads as 128.
    if (n > 0 && bytes[0] >= 0x80) {  // negative
        *c = start;
        return nullptr;
    }
    return BignumFromBigEndian(bytes, n);
}

// Needs no saved cursor: the one failure that can leave a string unread is GetString's, and that
// does not move it.
Bignum GetMpintUnsigned(WireCursor* c) {
    int32_t n = 0;
    const unsigned char* bytes = GetString(c, &n);
    if (bytes == nullptr) return nullptr;
    return BignumFromBigEndian(bytes, n);
}

int32_t PutString(unsigned char* out, const void* bytes, int32_t n) {
    // The upper limit keeps n + 4 within int32_t.
    if (n < 0 || n > INT32_MAX - 4) return -1;
    StoreBigEndian32(out, static_cast<uint32_t>(n));
    // memmove lets bytes overlap the destination from out + 4 on, and the guard keeps a null
    // pointer for an empty string away from it.
    if (n > 0) std::memmove(out + 4, bytes, static_cast<size_t>(n));
    return n + 4;
}

int32_t MpintsSize(const BignumWord* const* numbers, int count) {
    int32_t total = 0;
    for (int i = 0; i < count; ++i) total += BignumSsh2Size(numbers[i]);
    return total;
}

int32_t PutMpints(unsigned char* out, const BignumWord* const* numbers, int count) {
    int32_t at = 0;
    for (int i = 0; i < count; ++i) at += PutMpint(out + at, numbers[i]);
    return at;
}

unsigned char* NewMpintBlob(const char* name, const BignumWord* const* numbers, int count, int* length) {
    const int32_t nameLength = name != nullptr ? static_cast<int32_t>(strlen(name)) : 0;
    // For the name "ssh-rsa" and the single number 65537 this is 4 + 7 for the name and 4 + 3 for
    // the number, 18 bytes.
    const int32_t total = (name != nullptr ? 4 + nameLength : 0) + MpintsSize(numbers, count);
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
    int32_t at = name != nullptr ? PutString(blob, name, nameLength) : 0;
    at += PutMpints(blob + at, numbers, count);
    if (length != nullptr) *length = at;
    return blob;
}

namespace {

// floor(bits / 8) + 1: room for a zero sign byte when the top bit of the
// top byte is set. bits < 2^31, so no overflow.
int32_t MpintValueLength(const BignumWord* x) { return BignumBitLength(x) / 8 + 1; }

}  // namespace

int32_t PutMpint(unsigned char* out, const BignumWord* x) {
    int32_t n = MpintValueLength(x);
    StoreBigEndian32(out, static_cast<uint32_t>(n));
    // Byte index 0 is the least significant, so the index runs down from n - 1. For 255, 8 bits
    // give n = 2 and the bytes 00 ff; 127 has 7 bits and takes one byte, 7f.
    for (int32_t i = 0; i < n; ++i) out[4 + i] = static_cast<unsigned char>(BignumGetByte(x, n - 1 - i));
    return n + 4;
}

namespace {

// The add function is a template argument, so one body serves both hash types and their encodings
// cannot drift apart.
template <typename Hasher, void (*Add)(Hasher*, const void*, size_t)>
void HashMpintWith(Hasher* h, const BignumWord* x) {
    int32_t n = MpintValueLength(x);
    unsigned char staging[64];
    StoreBigEndian32(staging, static_cast<uint32_t>(n));
    Add(h, staging, 4);
    int32_t filled = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        staging[filled++] = static_cast<unsigned char>(BignumGetByte(x, i));
        // Flushes a full buffer or the last byte, so a 1024-bit number, 129 bytes long, goes in as
        // 64, 64 and 1. As n is at least 1, the final flush always happens.
        if (filled == static_cast<int32_t>(sizeof staging) || i == 0) {
            Add(h, staging, static_cast<size_t>(filled));
            filled = 0;
        }
    }
    WipeMemory(staging, sizeof staging);
}

}  // namespace

void HashMpint(Sha1Hasher* h, const BignumWord* x) { HashMpintWith<Sha1Hasher, Sha1Add>(h, x); }
void HashMpint(Sha512Hasher* h, const BignumWord* x) { HashMpintWith<Sha512Hasher, Sha512Add>(h, x); }
