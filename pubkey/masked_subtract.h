// Eight 32-bit words (least significant first) reduced by a modulus once
// under a mask: the step both the field mod 2^255 - 19 and the scalars mod
// L end their arithmetic with. Constant time: the subtraction is always
// computed and kept or dropped by mask.
#ifndef KEYFERRY_PUBKEY_MASKED_SUBTRACT_H
#define KEYFERRY_PUBKEY_MASKED_SUBTRACT_H

#include <cstdint>

#include "framework/base/memory.h"

// r = r - m when r >= m, else r unchanged.
inline void SubtractIfNotBelow(uint32_t r[8], const uint32_t m[8]) {
    uint32_t d[8];
    int64_t borrow = 0;
    for (int i = 0; i < 8; i++) {
        borrow += static_cast<int64_t>(r[i]) - m[i];
        d[i] = static_cast<uint32_t>(borrow);
        borrow >>= 32;  // 0 or -1 (arithmetic shift)
    }
    const uint32_t keep = static_cast<uint32_t>(borrow);  // all ones when r < m
    for (int i = 0; i < 8; i++) {
        r[i] = (r[i] & keep) | (d[i] & ~keep);
    }
    WipeMemory(d, sizeof d);
}

#endif
