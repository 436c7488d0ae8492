// Montgomery exponentiation on SSE2 registers, for the builds whose
// Montgomery context multiplies 32-bit words (the i686 build, Keyferry.dll):
// PMULUDQ forms two 32 x 32-bit products per instruction, where `mul` forms
// one and needs three additions for its carries; with AVX2, VPMULUDQ forms
// four.
//
// The numbers are held in digits of 28 bits, each in a 64-bit lane (the
// low half of the lane is PMULUDQ's operand), least significant digit
// first. A column adds at most 2 L products below 2^56 (a little more for
// digits not all carried, below 2^28 + 2^10), which the 64-bit lane holds
// without a carry for L below 128, so that products and the reduction add
// into their columns with no carry between digits; the carries go up once,
// at the end of each multiplication. With R'' = 2^(28 L) above 4 n, a
// product of two numbers below 2 n, reduced, is again below 2 n: no
// subtraction until the exponentiation's end.
//
// Compiled on x86 whatever the build's target (the functions carry their
// own target), used where the processor has SSE2 (the 32-bit context
// chooses it at run time, and the AVX2 multiplication where the processor
// and the system have AVX2); the native x86-64 build keeps its 64-bit
// limbs and compiles this for its tests (the same code, checked there
// against the Bignum operations, the limbs and under memcheck).
//
// Constant time: the instructions and addresses follow L only (and, for
// the public exponentiation, the exponent), whichever multiplication runs.
#ifndef KEYFERRY_PUBKEY_MONTGOMERY_SSE2_H
#define KEYFERRY_PUBKEY_MONTGOMERY_SSE2_H

#include <cstdint>

#include "pubkey/bignum.h"

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#define KEYFERRY_MONTGOMERY_SSE2 1

typedef uint64_t Sse2Digit;

constexpr int kSse2DigitBits = 28;
// Digits above L kept zero in every array (the widest vector reads four
// at a time).
constexpr int kSse2Pad = 4;

// A modulus in digits: n odd, L even, R'' = 2^(28 L) >= 4 n.
struct MontgomerySse2 {
    int32_t len;      // the modulus's 32-bit words
    int32_t count;    // L: ceil((32 len + 2) / 28), rounded up to even
    uint32_t n0;      // -n^-1 mod 2^32 (its low 28 bits are used)
    Sse2Digit* n;     // L + kSse2Pad digits, those above L zero
    Sse2Digit* nUp;   // n one digit up: nUp[k] = n[k - 1], nUp[0] = 0; it's n + L + kSse2Pad
    Sse2Digit* oneR;  // R mod n (R = 2^(32 len), the context's form)
    Sse2Digit* into;  // R 2^(2 (28 L - 32 len)) mod n: times it, R form to R'' form
    Sse2Digit* one;   // R'' mod n
    Sse2Digit* work;  // the columns and the operands' copies
    // Sse2Multiply or Avx2Multiply, as chosen at set-up.
    void (*multiply)(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b);
};

// Whether the processor has SSE2; whether it has AVX2 and the system saves
// its registers (CPUID and XGETBV, once each).
bool ProcessorHasSse2Multiply();
bool ProcessorHasAvx2Multiply();

// Whether a modulus of len words fits the digits' column sums, and is long
// enough for the vectors to pay (from 512 bits: RSA-1024's halves up).
bool MontgomerySse2Fits(int32_t len);

// Sets up *m for n (len words, most significant first, odd, top word not
// zero) and one = R mod n (len words). Only where ProcessorHasSse2Multiply
// and MontgomerySse2Fits(len); avx2 (only where ProcessorHasAvx2Multiply)
// takes the AVX2 multiplication for the exponentiations.
// MontgomerySse2Release wipes and frees it.
void MontgomerySse2Init(MontgomerySse2* m, const BignumWord* n, const BignumWord* one, int32_t len, bool avx2);
void MontgomerySse2Release(MontgomerySse2* m);

// Zeroed digit arrays aligned to 16 bytes, count + kSse2Pad digits;
// release wipes.
Sse2Digit* Sse2DigitsAlloc(int32_t count);
void Sse2DigitsRelease(Sse2Digit* digits, int32_t count);

// x (L digits) from words (len words, most significant first) and back;
// the value must fit len words to come back.
void Sse2FromWords(const MontgomerySse2* m, Sse2Digit* x, const BignumWord* words);
void Sse2ToWords(const MontgomerySse2* m, BignumWord* words, const Sse2Digit* x);

// out = a b R''^-1 mod n, below 2 n, for a, b below 2 n; digits below
// 2^28 + 2^10 in (carried or not), below 2^28 + 2^9 out (not all carried:
// the value is what counts); out may alias a or b; a == b takes the
// squaring.
void Sse2Multiply(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b);
// The same on AVX2 registers, four digits at a time (the same numbers).
void Avx2Multiply(MontgomerySse2* m, Sse2Digit* out, const Sse2Digit* a, const Sse2Digit* b);
// x = x mod n for x below 2 n, its digits carried (below 2^28); by mask.
void Sse2ReduceOnce(const MontgomerySse2* m, Sse2Digit* x);

// As MontgomeryPowSecret and MontgomeryPowPublic (montgomery_context.h):
// out = a^e in the context's form (R = 2^(32 len)), a in it (below n), out
// below n; len words each, out may alias a. The secret one takes fixed
// windows of `window` bits over all 32 Le bits of e and reads the whole
// table for each.
void Sse2PowSecret(MontgomerySse2* m, BignumWord* out, const BignumWord* a, const BignumWord* e, int window);
void Sse2PowPublic(MontgomerySse2* m, BignumWord* out, const BignumWord* a, const BignumWord* e);

#endif
#endif
