// Bignum: unsigned multiprecision integer. A heap array of 32-bit words; word
// 0 holds the length L, words 1..L the value, least significant first.
//
// - Every operation returning a Bignum returns a new allocation owned by the
//   caller, released with BignumRelease. Allocation never fails (memory.h).
// - Operands are never modified except by BignumPutBit, BignumDecrement and
//   BignumDivide's outputs. Operands may have extra zero words at the top; a
//   word beyond an operand's length reads as 0.
// - Normal form: word L non-zero. Zero is L = 0 or (L = 1, word 1 = 0).
//   "Trimmed" results lower L while L > 1 and word L is 0; "highest word"
//   results set L to the index of the highest non-zero word (0 for zero).
//   Lengths are only ever lowered over zero words, so every word above L is 0.
// - Hygiene: BignumRelease wipes words 0..L; every temporary word array and
//   scratch area is wiped over its full size before it is freed.
// - All lengths and counts are signed 32-bit; no shared mutable state, so any
//   thread may call any operation on numbers it does not share while
//   modifying them.
#ifndef KEYFERRY_PUBKEY_BIGNUM_H
#define KEYFERRY_PUBKEY_BIGNUM_H

#include <cstdint>

typedef uint32_t BignumWord;
typedef BignumWord* Bignum;

// Read-only constants (stored in read-only memory): never modify them.
// BignumRelease ignores them.
extern const Bignum BignumZero;  // L = 0
extern const Bignum BignumOne;   // L = 1, word 1 = 1

// ---- Creation and release ----

// Value 0 with L = length zero words. length >= 0; a negative length ends the
// process like exhaustion.
Bignum BignumAlloc(int32_t length);
// Copy of words 0..L of x; same L.
Bignum BignumClone(const BignumWord* x);
// x non-null. Wipes words 0..L and frees; BignumZero and BignumOne are left
// alone.
void BignumRelease(Bignum x);
// 2^n, n >= 0; L = floor(n/32) + 1.
Bignum BignumPowerOfTwo(int32_t n);

// ---- Conversions and encodings ----

// Unsigned big-endian magnitude of bytes[0..n-1] (n >= 0, leading zeros
// allowed). L = ceil(n/4), then trimmed; n = 0 gives L = 0.
Bignum BignumFromBigEndian(const unsigned char* bytes, int32_t n);
// SSH-1 integer at data: 16-bit big-endian bit count B, then ceil(B/8)
// magnitude bytes. Reads at most `available` bytes. Returns the bytes
// consumed (ceil(B/8) + 2) and, when result is non-null, stores a new number
// there; -1 on short input, allocating nothing and leaving *result untouched.
// B only sizes the field: the magnitude is taken as it is.
int32_t BignumReadSsh1(const unsigned char* data, int32_t available, Bignum* result);
// Writes the SSH-1 form of x into out and returns BignumSsh1Size(x). The
// caller guarantees BignumBitLength(x) < 65536 and room for that many bytes.
int32_t BignumWriteSsh1(unsigned char* out, const BignumWord* x);
// 2 + ceil(bits/8).
int32_t BignumSsh1Size(const BignumWord* x);
// Bytes of the SSH-2 mpint with its 4-byte length: 4 + floor(bits/8) + 1
// (room for a zero sign byte when the top bit is set; 5 for zero).
int32_t BignumSsh2Size(const BignumWord* x);

// ---- Accessors ----

// Index of the highest set bit plus one; 0 for zero.
int32_t BignumBitLength(const BignumWord* x);
// Byte i of the value (0 = least significant); 0 when i < 0 or i >= 4*L.
int BignumGetByte(const BignumWord* x, int32_t i);
// In place: bit i set when v != 0, cleared otherwise; L unchanged.
// Precondition 0 <= i < 32*L; an index outside that range changes nothing.
void BignumPutBit(Bignum x, int32_t i, int v);

// ---- Comparison, addition, subtraction ----

// -1, 0 or +1 as a <, =, > b by value.
int BignumCompare(const BignumWord* a, const BignumWord* b);
// a + b; allocated max(La, Lb) + 1 words, then highest word.
Bignum BignumSum(const BignumWord* a, const BignumWord* b);
// a - b; allocated max(La, Lb) words, then highest word (a = b gives L = 0).
// Null when a < b (the partial result is wiped and freed).
Bignum BignumDifference(const BignumWord* a, const BignumWord* b);
// In place: x - 1 with borrow; L unchanged. Precondition x >= 1 (a number
// with L = 0 is left unchanged).
void BignumDecrement(Bignum x);

// ---- Multiplication, division, modular arithmetic ----
//
// A modulus m must be non-zero with a non-zero top word (word Lm). As a
// safety net, a modulus with zero words at the top is used at its real
// length (results keep the lengths given below) and a zero modulus gives the
// value 0 instead of reading out of bounds; callers must not rely on either.

// a * b + c (c null: a * b). Allocated La + Lb + 1 words (Lc + 1 when c is
// given and Lc >= La + Lb + 1), then highest word.
Bignum BignumProductPlus(const BignumWord* a, const BignumWord* b, const BignumWord* c);
// a * b, as BignumProductPlus without c.
Bignum BignumProduct(const BignumWord* a, const BignumWord* b);
// a mod m; L = Lm exactly, not trimmed.
Bignum BignumRemainder(const BignumWord* a, const BignumWord* m);
// a * b mod m; L = Lm, then trimmed.
Bignum BignumMulMod(const BignumWord* a, const BignumWord* b, const BignumWord* m);
// base^exponent mod m; L = Lm, then trimmed. Montgomery reduction for odd m,
// long division otherwise. Exponent 0 gives 1 (0 when m = 1).
Bignum BignumPowMod(const BignumWord* base, const BignumWord* exponent, const BignumWord* m);
// The y in [0, m) with x*y = 1 mod m; null when none exists (gcd(x, m) > 1,
// or x = 0). x = 1 gives 1 at once. A result computed as m - y' has Lm words
// lowered to the highest non-zero one (at least 1); otherwise highest word.
Bignum BignumInverseMod(const BignumWord* x, const BignumWord* m);
// ---- Constant time ----
//
// "Constant time in x" below: the instructions run and the addresses
// touched depend on x's length word only, never on its value, so timing,
// the branch predictor and the cache say nothing about the value. Lengths
// are public everywhere. Every other operation in this header branches on
// values (BignumPowMod on each exponent bit, the divisions on quotient
// digits, Compare, BitLength and the trimming of results on the top words)
// and is for public numbers: verification, key checks, public exponents.
//
// The private-key operations built on the constant-time pieces
// (RsaPrivateOperation, DssSign; montgomery_context.h underneath) keep a
// few variable-time steps, each on a value that is public or used once:
// - the blinding factor r: drawn, compared with 0 and n, trimmed and
//   inverted mod n by Euclid, once per key record (rsa.h; SHA-512 over d
//   and the record's first input: learning it gives neither); later
//   operations square the kept pair in constant time, and what the
//   variable-time steps could reveal is that first r, not the exponent;
// - the key's completeness checks: that p and q have a non-zero top word
//   and are above 1, that q is odd (DSA), facts about every usable key;
// - the mpint encodings of d and x hashed into the blinding and nonce
//   streams: their length and sign byte follow the top bits;
// - the key checks when a key is loaded (RsaCheckKey, the DSA range
//   checks), once per key, not per signature;
// - lengths everywhere (a prime's word count, the modulus's).
//
// Constant time in base, exponent and m: base^exponent mod m for odd m
// above 1 (word Lm non-zero, as every modulus). Montgomery form with R^2 mod
// m from doublings, fixed windows (5 bits from 16 exponent words on, else
// 4) over all 32 Le bits of the exponent (so an exponent is walked at the
// length it is given, not from its highest set bit), the table of the
// base's powers read in full for every window.
// Same value as BignumPowMod; L = Lm, not trimmed. An even m gives some
// number, read and written within bounds.
Bignum BignumPowModSecret(const BignumWord* base, const BignumWord* exponent, const BignumWord* m);
// Constant time in a and m: a mod m, for m with word Lm non-zero; one
// dividend bit per step (32 (La - Lm + 1) steps of Lm + 1 words). Same value
// as BignumRemainder; L = Lm, not trimmed.
Bignum BignumRemainderSecret(const BignumWord* a, const BignumWord* m);

// r (optional) receives p mod m in its words 1..Lr (zeros above the
// remainder); Lr >= Lm, r's L is not changed. p div m is added into q
// (optional), which the caller allocates zero-filled with at least Lp words;
// quotient words beyond Lq are dropped rather than written. r and q must not
// alias p, m or each other.
void BignumDivide(const BignumWord* p, const BignumWord* m, Bignum r, Bignum q);

#endif
