// Arithmetic modulo an odd prime of at most 521 bits in Montgomery form, for
// the NIST curves' fields (mod p) and group orders (mod n).
//
// A residue is kEcMaxLimbs limbs, least significant first; only the
// modulus's own count of limbs is used, the rest are ignored. Unless a
// function says otherwise, every residue argument and result is fully
// reduced (below the modulus). No function branches on, or indexes memory
// by, the value of a residue: the loops run over the modulus's limb count
// and exponent bits, which are public, and every choice between two values
// is made by a mask. Outputs may alias inputs.
//
// Temporaries: EcInvert scrubs the stack it used before it returns; the
// other functions leave theirs on the stack for speed, and every caller
// that works on secrets scrubs it (EcWipeStack, ec_field_ops.h) before it
// returns.
#ifndef KEYFERRY_PUBKEY_EC_FIELD_H
#define KEYFERRY_PUBKEY_EC_FIELD_H

#include <cstdint>

// 64-bit limbs where the compiler has a 128-bit product, 32-bit ones (on
// i686) otherwise; KEYFERRY_EC_32BIT_LIMBS forces the 32-bit ones (to time
// the i686 build's arithmetic natively).
#if defined(__SIZEOF_INT128__) && !defined(KEYFERRY_EC_32BIT_LIMBS)
typedef uint64_t EcLimb;
typedef unsigned __int128 EcWide;
#else
typedef uint32_t EcLimb;
typedef uint64_t EcWide;
#endif

constexpr int kEcLimbBits = static_cast<int>(sizeof(EcLimb) * 8);
constexpr int kEcMaxBits = 521;
constexpr int kEcMaxLimbs = (kEcMaxBits + kEcLimbBits - 1) / kEcLimbBits;  // 9 or 17
constexpr int kEcMaxBytes = (kEcMaxBits + 7) / 8;                        // 66

typedef EcLimb EcResidue[kEcMaxLimbs];

// A modulus m and its Montgomery constants, R = 2^(kEcLimbBits * limbs).
struct EcModulus {
    int limbs;        // 1 .. kEcMaxLimbs; m < R
    int bits;         // bit length of m
    EcResidue m;
    EcLimb m0inv;     // -m^-1 mod 2^kEcLimbBits
    EcResidue one;    // R mod m: 1 in Montgomery form
    EcResidue r2;     // R^2 mod m
    bool sparse;      // m is the NIST prime of its limb count (32-bit limbs
                      // only): reduced by additions, ec_field_ops.h
};

// Fills *mod from m as big-endian bytes (length <= kEcMaxBytes, m odd and
// above 1). Public data; not constant time.
void EcModulusInit(EcModulus* mod, const unsigned char* bytes, int length);

// 0 - (a == 0): all ones when every limb of a is zero, otherwise 0.
EcLimb EcIsZeroMask(const EcModulus* mod, const EcLimb* a);
// 0 - (a < b) over the modulus's limb count, for any a and b.
EcLimb EcLessMask(const EcModulus* mod, const EcLimb* a, const EcLimb* b);

// out = a + b mod m; out = a - b mod m.
void EcAdd(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b);
void EcSubtract(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b);
// out = a * b / R mod m. a may be any value below R when b < m (the result
// is still fully reduced).
void EcMontMultiply(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b);
// out = a * R mod m (into Montgomery form; a below R, reduced or not:
// the result is reduced); out = a / R mod m (out of it).
void EcToMont(const EcModulus* mod, EcLimb* out, const EcLimb* a);
void EcFromMont(const EcModulus* mod, EcLimb* out, const EcLimb* a);
// out = a^(m-2) in Montgomery form: the inverse of a (Fermat), 0 for 0.
// The exponent is public and fixed (fixed 4-bit windows over it), so the
// steps are the same for every a.
void EcInvert(const EcModulus* mod, EcLimb* out, const EcLimb* a);

// out = a - m when a >= m, else a: one reduction of a value below 2m.
void EcReduceOnce(const EcModulus* mod, EcLimb* out, const EcLimb* a);

// Big-endian bytes <-> limbs. EcFromBytes reads length bytes (length <=
// limbs * limb size) into the modulus's limb count, zero-extended;
// EcToBytes writes the low length bytes of a, most significant first.
void EcFromBytes(const EcModulus* mod, EcLimb* out, const unsigned char* bytes, int length);
void EcToBytes(const EcModulus* mod, unsigned char* out, int length, const EcLimb* a);

#endif
