#include "crypto/sha384.h"

#include <cstring>

#include "framework/base/memory.h"

void Sha384Begin(Sha384Hasher* h) {
    // First 64 bits of the fractional parts of the square roots of the 9th
    // to 16th primes.
    static const uint64_t kInitial[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                         0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                         0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    Sha512Begin(&h->state);
    std::memcpy(h->state.chain, kInitial, sizeof kInitial);
}

void Sha384Add(Sha384Hasher* h, const void* data, size_t length) { Sha512Add(&h->state, data, length); }

void Sha384Finish(Sha384Hasher* h, unsigned char out[48]) {
    unsigned char full[64];
    Sha512Finish(&h->state, full);  // wipes the state
    std::memcpy(out, full, 48);
    WipeMemory(full, sizeof full);
}

void Sha384Once(const void* data, size_t length, unsigned char out[48]) {
    Sha384Hasher h;
    Sha384Begin(&h);
    Sha384Add(&h, data, length);
    Sha384Finish(&h, out);  // wipes h
}
