// Bignum: unsigned multiprecision integer. A heap array of 32-bit words; word
// 0 holds the length L, words 1..L the value, least significant first.
//
// Every operation returning a Bignum returns a new allocation owned by the
// caller (BignumRelease). Operands are never modified except by
// BignumPutBit, BignumDecrement and BignumDivide's outputs. Operands may have
// extra zero words at the top; a word beyond an operand's length reads as 0.
// All lengths and counts are signed 32-bit.
#ifndef KEYFERRY_PUBKEY_BIGNUM_H
#define KEYFERRY_PUBKEY_BIGNUM_H

#include <cstdint>

typedef uint32_t BignumWord;
typedef BignumWord* Bignum;

extern const Bignum BignumZero;  // L = 0; never modified or released
extern const Bignum BignumOne;   // L = 1, word 1 = 1

Bignum BignumAlloc(int32_t length);
Bignum BignumClone(const BignumWord* x);
void BignumRelease(Bignum x);  // x non-null; wipes words 0..L, frees

Bignum BignumFromBigEndian(const unsigned char* bytes, int32_t n);
int32_t BignumReadSsh1(const unsigned char* data, int32_t available, Bignum* result);
int32_t BignumWriteSsh1(unsigned char* out, const BignumWord* x);
int32_t BignumSsh1Size(const BignumWord* x);
int32_t BignumSsh2Size(const BignumWord* x);
int32_t BignumBitLength(const BignumWord* x);
int BignumGetByte(const BignumWord* x, int32_t i);
void BignumPutBit(Bignum x, int32_t i, int v);
int BignumCompare(const BignumWord* a, const BignumWord* b);
Bignum BignumSum(const BignumWord* a, const BignumWord* b);
Bignum BignumDifference(const BignumWord* a, const BignumWord* b);
void BignumDecrement(Bignum x);
Bignum BignumPowerOfTwo(int32_t n);

// Multiplication, division and modular arithmetic. A modulus m must have a
// non-zero top word (word Lm).
Bignum BignumProductPlus(const BignumWord* a, const BignumWord* b, const BignumWord* c);  // c may be null
Bignum BignumProduct(const BignumWord* a, const BignumWord* b);
Bignum BignumRemainder(const BignumWord* a, const BignumWord* m);
Bignum BignumMulMod(const BignumWord* a, const BignumWord* b, const BignumWord* m);
Bignum BignumPowMod(const BignumWord* base, const BignumWord* exponent, const BignumWord* m);
Bignum BignumInverseMod(const BignumWord* x, const BignumWord* m);  // null when none exists
// r (optional) receives p mod m; p div m is added into q (optional, caller
// allocated, zero-filled, at least Lp words).
void BignumDivide(const BignumWord* p, const BignumWord* m, Bignum r, Bignum q);

#endif
