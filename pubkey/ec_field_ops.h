// The modular arithmetic of ec_field.h for a limb count fixed at compile
// time, so that each curve's field and order get fully unrolled code
// (internal to pubkey/: ec_field.cpp and ec_curve.cpp use it). Same
// contracts as the functions of ec_field.h: residues below the modulus,
// outputs may alias inputs, no branch and no memory index on a value.
//
// These functions leave their temporaries on the stack unwiped, to keep the
// innermost loops free of calls: every entry point that works on secrets
// (scalar multiplication, inversion, signing) scrubs the stack below it
// with EcWipeStack before it returns.
#ifndef KEYFERRY_PUBKEY_EC_FIELD_OPS_H
#define KEYFERRY_PUBKEY_EC_FIELD_OPS_H

#include "ec_field.h"

// Full unrolling of the limb loops (their trip count is the template's N)
// lets the compiler keep the running values in registers.
#if defined(__GNUC__)
#define EC_UNROLL _Pragma("GCC unroll 20")
#else
#define EC_UNROLL
#endif

// The multiplication is called, not inlined: fully unrolled (17 limbs on
// i686 make 578 multiply-accumulates) and inlined into every point formula
// it would multiply the code many times over. (Finely integrated scanning,
// the product and reduction rows in one pass, is 30 % faster with 64-bit
// limbs but 45 % slower on i686, where its two 64-bit accumulators do not
// fit the registers; the i686 build is the one Keyferry.dll is.)
#if defined(__GNUC__)
#define EC_NOINLINE __attribute__((noinline))
#else
#define EC_NOINLINE
#endif

namespace ec_ops {

template <int N>
inline EcLimb AddLimbs(EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EcLimb carry = 0;
    EC_UNROLL
    for (int i = 0; i < N; i++) {
        const EcWide sum = static_cast<EcWide>(a[i]) + b[i] + carry;
        out[i] = static_cast<EcLimb>(sum);
        carry = static_cast<EcLimb>(sum >> kEcLimbBits);
    }
    return carry;
}

template <int N>
inline EcLimb SubtractLimbs(EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EcLimb borrow = 0;
    EC_UNROLL
    for (int i = 0; i < N; i++) {
        const EcWide difference = static_cast<EcWide>(a[i]) - b[i] - borrow;
        out[i] = static_cast<EcLimb>(difference);
        borrow = static_cast<EcLimb>(difference >> kEcLimbBits) & 1;
    }
    return borrow;
}

// out = a where mask is all ones, b where it is 0.
template <int N>
inline void Select(EcLimb* out, EcLimb mask, const EcLimb* a, const EcLimb* b) {
    EC_UNROLL
    for (int i = 0; i < N; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

// out = a + b mod m (a, b < m).
template <int N>
inline void Add(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    // a + b < 2m; with carry c and the borrow w of (a + b) - m, the sum
    // itself is kept exactly when w = 1 and c = 0 (it is below m).
    EcLimb sum[N], reduced[N];
    const EcLimb carry = AddLimbs<N>(sum, a, b);
    const EcLimb borrow = SubtractLimbs<N>(reduced, sum, mod->m);
    Select<N>(out, 0 - (borrow & (carry ^ 1)), sum, reduced);
}

// out = a - b mod m (a, b < m): a - b > -m, so m is added back once on a
// borrow.
template <int N>
inline void Subtract(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EcLimb difference[N], masked[N];
    const EcLimb borrow = SubtractLimbs<N>(difference, a, b);
    EC_UNROLL
    for (int i = 0; i < N; i++) masked[i] = mod->m[i] & (0 - borrow);
    AddLimbs<N>(out, difference, masked);
}

// out = a - m when a >= m, else a.
template <int N>
inline void ReduceOnce(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EcLimb reduced[N];
    const EcLimb borrow = SubtractLimbs<N>(reduced, a, mod->m);
    Select<N>(out, 0 - borrow, a, reduced);
}

// out = a b / R mod m for b < m and a < R (coarsely integrated operand
// scanning). After step i the running value t (N + 2 limbs) is
// (a b[0..i] + u m) / 2^(bits (i + 1)) < 2m, so t[N + 1] stays 0 or 1 and
// one masked subtraction of m finishes.
template <int N>
EC_NOINLINE void MontMultiply(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EcLimb t[N + 2] = {};
    const EcLimb m0inv = mod->m0inv;
    EC_UNROLL
    for (int i = 0; i < N; i++) {
        EcWide carry = 0;
        const EcLimb bi = b[i];
        EC_UNROLL
        for (int j = 0; j < N; j++) {
            carry += static_cast<EcWide>(a[j]) * bi + t[j];
            t[j] = static_cast<EcLimb>(carry);
            carry >>= kEcLimbBits;
        }
        carry += t[N];
        t[N] = static_cast<EcLimb>(carry);
        t[N + 1] = static_cast<EcLimb>(carry >> kEcLimbBits);

        const EcLimb u = t[0] * m0inv;  // makes t + u m divisible by 2^bits
        carry = (static_cast<EcWide>(u) * mod->m[0] + t[0]) >> kEcLimbBits;
        EC_UNROLL
        for (int j = 1; j < N; j++) {
            carry += static_cast<EcWide>(u) * mod->m[j] + t[j];
            t[j - 1] = static_cast<EcLimb>(carry);
            carry >>= kEcLimbBits;
        }
        carry += t[N];
        t[N - 1] = static_cast<EcLimb>(carry);
        t[N] = t[N + 1] + static_cast<EcLimb>(carry >> kEcLimbBits);
    }
    // t = t[0..N] < 2m: subtract m unless that borrows past t[N].
    EcLimb reduced[N];
    EcLimb borrow = SubtractLimbs<N>(reduced, t, mod->m);
    borrow = static_cast<EcLimb>((static_cast<EcWide>(t[N]) - borrow) >> kEcLimbBits) & 1;
    Select<N>(out, 0 - borrow, t, reduced);
}

// out = a^(m-2): the inverse of a in Montgomery form (0 for 0). Fixed
// 4-bit windows over the public, fixed exponent m - 2, from the top: 15
// powers of a, then per window four squarings and one multiplication by the
// power the window names (none for a zero window; the choice follows the
// exponent, never a). Whatever a is, the same steps run.
template <int N>
inline void Invert(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EcLimb exponent[N], result[N];
    EcLimb powers[16][N];  // powers[i] = a^i
    for (int i = 0; i < N; i++) {
        exponent[i] = mod->m[i];
        powers[0][i] = mod->one[i];
        powers[1][i] = a[i];
    }
    exponent[0] -= 2;  // m is odd and above 2: no borrow
    for (int i = 2; i < 16; i++) MontMultiply<N>(mod, powers[i], powers[i - 1], a);
    const int windows = (mod->bits + 3) / 4;
    for (int i = 0; i < N; i++) result[i] = mod->one[i];
    for (int w = windows - 1; w >= 0; w--) {
        for (int k = 0; k < 4; k++) MontMultiply<N>(mod, result, result, result);
        const int bit = 4 * w;  // a window never straddles two limbs
        const int digit = static_cast<int>((exponent[bit / kEcLimbBits] >> (bit % kEcLimbBits)) & 15);
        if (digit != 0) {  // a public exponent digit
            MontMultiply<N>(mod, result, result, powers[digit]);
        }
    }
    for (int i = 0; i < N; i++) out[i] = result[i];
}

}  // namespace ec_ops

// The limb counts of the three curves (a field and its order have the same
// count). EC_WITH_LIMBS(limbs, statement) runs statement with the constant
// N set to the count that equals limbs.
#if defined(__SIZEOF_INT128__) && !defined(KEYFERRY_EC_32BIT_LIMBS)
constexpr int kEcLimbs256 = 4, kEcLimbs384 = 6, kEcLimbs521 = 9;
#else
constexpr int kEcLimbs256 = 8, kEcLimbs384 = 12, kEcLimbs521 = 17;
#endif

#define EC_WITH_LIMBS(limbs, statement)       \
    do {                                      \
        if ((limbs) == kEcLimbs256) {         \
            constexpr int N = kEcLimbs256;    \
            statement;                        \
        } else if ((limbs) == kEcLimbs384) {  \
            constexpr int N = kEcLimbs384;    \
            statement;                        \
        } else {                              \
            constexpr int N = kEcLimbs521;    \
            statement;                        \
        }                                     \
    } while (0)

// Zeroes kEcStackWipeBytes of the stack below the caller's frame, where
// the callees it has returned from kept their temporaries (the deepest
// chain, signing through scalar multiplication, uses well under half).
constexpr int kEcStackWipeBytes = 16384;
void EcWipeStack();

#endif
