// Texts shared by the key algorithms: public numbers in hexadecimal (their
// fingerprints are in pubkey/fingerprint.h).
#ifndef KEYFERRY_PUBKEY_KEY_TEXT_H
#define KEYFERRY_PUBKEY_KEY_TEXT_H

#include <cstdint>

#include "pubkey/bignum.h"

// New text (FreeMemory) "0x<hex>,0x<hex>,..." of count numbers (each
// non-null), lowercase, each with max(1, ceil(bits/4)) digits.
char* FormatHexNumbers(const BignumWord* const* numbers, int count);

#endif
