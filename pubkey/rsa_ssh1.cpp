// The SSH-1 public key form (bit count, two SSH-1 integers); its
// fingerprints are in pubkey/fingerprint.cpp.
#include <cstdio>
#include <cstring>

#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

// The SSH-1 integer's bit count is 16 bits wide.
const int32_t kSsh1MaxBits = 65535;

// Reads one SSH-1 integer into *slot (or only measures it when slot is
// null); -1 when it does not fit in available bytes.
int32_t ReadSsh1Number(const unsigned char* data, int32_t available, Bignum* slot) {
    // With a null slot no number is stored, so the bit limit below applies only when a number is
    // really read.
    int32_t used = BignumReadSsh1(data, available, slot);
    if (used < 0) {
        return -1;
    }
    // A count of 65535 bits takes 8192 bytes, which have room for 65536 bits. A set top bit would
    // therefore give a number whose length no longer fits the 16-bit count.
    if (slot != nullptr && BignumBitLength(*slot) > kSsh1MaxBits) {
        return -1;
    }
    return used;
}

}  // namespace

// Returns the bytes consumed, so the caller can go on to whatever follows the key. A null key only
// measures. On failure a non-null key may already hold the bit count and one or both numbers,
// which stay in it.
int32_t ReadSsh1PublicKey(const unsigned char* data, int32_t length, RsaKey* key, RsaSsh1Order order) {
    if (data == nullptr || length < 4) {
        return -1;
    }
    if (key != nullptr) {
        key->bits = UnsignedToInt(LoadBigEndian32(data));
    }
    const unsigned char* position = data + 4;
    int32_t remaining = length - 4;  // >= 0
    if (order == kRsaExponentFirst) {
        int32_t used = ReadSsh1Number(position, remaining, key != nullptr ? &key->exponent : nullptr);
        if (used < 0) {
            return -1;
        }
        position += used;
        remaining -= used;
    }
    int32_t modulusSize = ReadSsh1Number(position, remaining, key != nullptr ? &key->modulus : nullptr);
    if (modulusSize < 0) {
        return -1;
    }
    if (key != nullptr) {
        // A zero modulus is refused here, since later arithmetic would have to reduce by it.
        // Measuring alone does not see the value.
        if (BignumBitLength(key->modulus) == 0) {
            return -1;
        }
        // The size read includes the two-byte bit count; without it the modulus's own bytes are
        // left, so 130 gives 128 for a 1024-bit modulus.
        key->modulusBytes = modulusSize - 2;
    }
    position += modulusSize;
    remaining -= modulusSize;
    if (order == kRsaModulusFirst) {
        int32_t used = ReadSsh1Number(position, remaining, key != nullptr ? &key->exponent : nullptr);
        if (used < 0) {
            return -1;
        }
        position += used;
        remaining -= used;
    }
    // For a 17-bit exponent and a 1024-bit modulus this is 4 + 5 + 130 = 139, whatever bytes come
    // after.
    return length - remaining;
}

// Writes the exponent before the modulus, the layout that ReadSsh1PublicKey takes with
// kRsaExponentFirst. The caller owns the returned buffer.
unsigned char* Ssh1PublicBlob(const RsaKey* key, int32_t* length) {
    int32_t total = 4 + BignumSsh1Size(key->exponent) + BignumSsh1Size(key->modulus);
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
    // The bit count is taken from the modulus itself, not from key->bits, so it matches the number
    // written after it.
    StoreBigEndian32(blob, static_cast<uint32_t>(BignumBitLength(key->modulus)));
    int32_t at = 4;
    at += BignumWriteSsh1(blob + at, key->exponent);
    at += BignumWriteSsh1(blob + at, key->modulus);
    if (length != nullptr) {
        *length = at;
    }
    return blob;
}

// Needs no order argument: both fields are SSH-1 integers, so skipping two of them gives the same
// length either way. No number is built.
int32_t Ssh1PublicBlobLength(const unsigned char* data, int32_t length) {
    if (data == nullptr || length < 4) {
        return -1;
    }
    int32_t first = BignumReadSsh1(data + 4, length - 4, nullptr);
    if (first < 0) {
        return -1;
    }
    // The first integer fitted in length - 4 bytes, so the count passed here cannot be negative.
    int32_t second = BignumReadSsh1(data + 4 + first, length - 4 - first, nullptr);
    if (second < 0) {
        return -1;
    }
    return 4 + first + second;
}
