// Length word and normal form of a Bignum (internal to the Bignum code).
#ifndef KEYFERRY_PUBKEY_BIGNUM_FORM_H
#define KEYFERRY_PUBKEY_BIGNUM_FORM_H

#include "pubkey/bignum.h"

// The length word as a signed count.
inline int32_t BignumLength(const BignumWord* x) { return static_cast<int32_t>(x[0]); }

// Word i of x (1-based), 0 beyond the length.
inline BignumWord BignumWordAt(const BignumWord* x, int32_t i) {
    return i >= 1 && i <= BignumLength(x) ? x[i] : 0;
}

// Bits pos .. pos + bits - 1 of x (bits <= 24: an exponent's window), 0
// beyond the length. The words read depend on pos and the length only, so
// a secret x's bits decide no branch or address here.
inline uint32_t BignumBitsAt(const BignumWord* x, int32_t pos, int bits) {
    const int32_t word = pos / 32 + 1;
    uint64_t pair = BignumWordAt(x, word);
    pair |= static_cast<uint64_t>(BignumWordAt(x, word + 1)) << 32;
    return static_cast<uint32_t>(pair >> (pos % 32)) & ((1u << bits) - 1u);
}

// Index of the highest non-zero word among words 1..length of x; 0 if none.
inline int32_t HighestWordIndex(const BignumWord* x, int32_t length) {
    while (length > 0 && x[length] == 0) --length;
    return length;
}

// Trimmed form: lowers L while L > 1 and word L is zero.
inline void BignumTrim(Bignum x) {
    int32_t length = BignumLength(x);
    while (length > 1 && x[length] == 0) --length;
    x[0] = static_cast<BignumWord>(length);
}

// Highest-word form: L = index of the highest non-zero word of the first
// `allocated` value words.
inline void BignumSetHighestWord(Bignum x, int32_t allocated) {
    x[0] = static_cast<BignumWord>(HighestWordIndex(x, allocated));
}

#endif
