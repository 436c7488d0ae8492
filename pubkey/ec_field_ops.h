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

#include "pubkey/ec_field.h"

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

#if defined(__GNUC__) && defined(__i386__)
// On i686 the carry chains are one add/adc (sub/sbb) loop over the limbs,
// the carry kept in the flags (inc leaves it alone), entered with a
// count from -N up to 0: the loop follows N alone. What GCC makes of the
// 64-bit sums instead is three to four times the instructions.
// The two differ in one instruction (adcl or sbbl).
#define EC_CARRY_LOOP(name, instruction)                                                  \
    template <int N>                                                                      \
    inline EcLimb name(EcLimb* out, const EcLimb* a, const EcLimb* b) {                   \
        EcLimb word;                                                                      \
        int32_t index = -N;                                                               \
        /* volatile: the callers that ignore the carry still want the limbs */           \
        __asm__ __volatile__("xorl %[word], %[word]\n\t" /* clears the carry */           \
                             "1:\n\t"                                                     \
                             "movl (%[a],%[index],4), %[word]\n\t" instruction            \
                             " (%[b],%[index],4), %[word]\n\t"                             \
                             "movl %[word], (%[out],%[index],4)\n\t"                       \
                             "incl %[index]\n\t"                                          \
                             "jnz 1b\n\t"                                                 \
                             "movl $0, %[word]\n\t"                                       \
                             "adcl $0, %[word]"                                           \
                             : [word] "=&r"(word), [index] "+r"(index)                    \
                             : [a] "r"(a + N), [b] "r"(b + N), [out] "r"(out + N)         \
                             : "cc", "memory");                                           \
        return word;                                                                      \
    }
EC_CARRY_LOOP(AddLimbs, "adcl")
EC_CARRY_LOOP(SubtractLimbs, "sbbl")
#undef EC_CARRY_LOOP
#else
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
#endif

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

#if defined(__GNUC__)
#define EC_UNROLL_COLUMNS _Pragma("GCC unroll 40")
#else
#define EC_UNROLL_COLUMNS
#endif

// The three-word accumulator of product scanning, (c2 c1 c0) += x y and
// (c2 c1 c0) += w. On i686 these are the four and three instructions they
// need (mul, then add/adc/adc), with the three words left in registers:
// whatever form the C++ takes, GCC widens the sum into register pairs and
// spills them there.
#if defined(__GNUC__) && defined(__i386__)
// edx:eax, the product, into the accumulator.
#define EC_ADD_PRODUCT     \
    "addl %%eax, %[c0]\n\t" \
    "adcl %%edx, %[c1]\n\t" \
    "adcl $0, %[c2]"
__attribute__((always_inline)) inline void MulAccumulate(EcLimb x, EcLimb y, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    EcLimb high;
    __asm__("mull %[y]\n\t" EC_ADD_PRODUCT
            : [c0] "+rm"(c0), [c1] "+rm"(c1), [c2] "+rm"(c2), "+a"(x), "=&d"(high)
            : [y] "rm"(y)
            : "cc");
}
// (c2 c1 c0) += 2 x y, the product added twice (a squaring's cross term).
__attribute__((always_inline)) inline void MulAccumulateTwice(EcLimb x, EcLimb y, EcLimb& c0, EcLimb& c1,
                                                               EcLimb& c2) {
    EcLimb high;
    __asm__("mull %[y]\n\t" EC_ADD_PRODUCT "\n\t" EC_ADD_PRODUCT
            : [c0] "+rm"(c0), [c1] "+rm"(c1), [c2] "+rm"(c2), "+a"(x), "=&d"(high)
            : [y] "rm"(y)
            : "cc");
}
__attribute__((always_inline)) inline void AddAccumulate(EcLimb w, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    __asm__("addl %[w], %[c0]\n\t"
            "adcl $0, %[c1]\n\t"
            "adcl $0, %[c2]"
            : [c0] "+rm"(c0), [c1] "+rm"(c1), [c2] "+rm"(c2)
            : [w] "r"(w)
            : "cc");
}
// (c2 c1 c0) -= w, modulo 2^96.
__attribute__((always_inline)) inline void SubtractAccumulate(EcLimb w, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    __asm__("subl %[w], %[c0]\n\t"
            "sbbl $0, %[c1]\n\t"
            "sbbl $0, %[c2]"
            : [c0] "+rm"(c0), [c1] "+rm"(c1), [c2] "+rm"(c2)
            : [w] "r"(w)
            : "cc");
}
#undef EC_ADD_PRODUCT
#else
inline void MulAccumulate(EcLimb x, EcLimb y, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    const EcWide product = static_cast<EcWide>(x) * y;
    const EcWide low = static_cast<EcWide>(c0) + static_cast<EcLimb>(product);
    c0 = static_cast<EcLimb>(low);
    const EcWide high = static_cast<EcWide>(c1) + static_cast<EcLimb>(product >> kEcLimbBits) + (low >> kEcLimbBits);
    c1 = static_cast<EcLimb>(high);
    c2 += static_cast<EcLimb>(high >> kEcLimbBits);
}
inline void MulAccumulateTwice(EcLimb x, EcLimb y, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    MulAccumulate(x, y, c0, c1, c2);
    MulAccumulate(x, y, c0, c1, c2);
}
inline void AddAccumulate(EcLimb w, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    const EcWide low = static_cast<EcWide>(c0) + w;
    c0 = static_cast<EcLimb>(low);
    const EcWide high = static_cast<EcWide>(c1) + (low >> kEcLimbBits);
    c1 = static_cast<EcLimb>(high);
    c2 += static_cast<EcLimb>(high >> kEcLimbBits);
}
inline void SubtractAccumulate(EcLimb w, EcLimb& c0, EcLimb& c1, EcLimb& c2) {
    const EcWide low = static_cast<EcWide>(c0) - w;
    c0 = static_cast<EcLimb>(low);
    const EcWide high = static_cast<EcWide>(c1) - ((low >> kEcLimbBits) & 1);
    c1 = static_cast<EcLimb>(high);
    c2 -= static_cast<EcLimb>(high >> kEcLimbBits) & 1;
}
#endif

// t = t[0..N] < 2m (t[N] is 0 or 1): out = t - m unless that borrows past
// t[N], else t.
template <int N>
inline void FinalSubtract(const EcModulus* mod, EcLimb* out, const EcLimb* t) {
    EcLimb reduced[N];
    EcLimb borrow = SubtractLimbs<N>(reduced, t, mod->m);
    borrow = static_cast<EcLimb>((static_cast<EcWide>(t[N]) - borrow) >> kEcLimbBits) & 1;
    Select<N>(out, 0 - borrow, t, reduced);
}

// out = a b / R mod m for b < m and a < R. The result is (a b + u m) / R
// for the one u below R that makes the sum divisible by R; that is below
// 2m, so one masked subtraction of m finishes.
#if defined(__SIZEOF_INT128__) && !defined(KEYFERRY_EC_32BIT_LIMBS)
// 64-bit limbs: coarsely integrated operand scanning. After step i the
// running value t (N + 2 limbs) is (a b[0..i] + u m) / 2^(bits (i + 1)) <
// 2m, so t[N + 1] stays 0 or 1.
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
    FinalSubtract<N>(mod, out, t);
}

// out = a a / R mod m (a < m).
template <int N>
inline void MontSquare(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    MontMultiply<N>(mod, out, a, a);
}
#else
// 32-bit limbs (the i686 build): product scanning with a three-word
// accumulator, the product first (column k of a b: the words a[i] b[k - i])
// and the reduction after it (column k of u m, with u's words made one per
// column from the lowest). Each column's sum stays in the accumulator's
// registers and is stored once; a column holds at most 2N products, far
// below 2^96. The operand scanning of the 64-bit limbs keeps a 64-bit
// carry and a row of t in memory per step, which on i686 is twice the
// instructions.
// out = product / R mod m for a product (2N limbs) below m R: column k
// of u m added to the product's word k, u's words made one per column from
// the lowest.
template <int N>
inline void MontReduce(const EcModulus* mod, EcLimb* out, const EcLimb* product) {
    EcLimb u[N], t[N + 1];
    EcLimb c0 = 0, c1 = 0, c2 = 0;
    const EcLimb m0inv = mod->m0inv;
    EC_UNROLL_COLUMNS
    for (int k = 0; k < N; k++) {
        EC_UNROLL
        for (int i = 0; i < k; i++) MulAccumulate(u[i], mod->m[k - i], c0, c1, c2);
        AddAccumulate(product[k], c0, c1, c2);
        u[k] = c0 * m0inv;  // makes the column's low word 0
        MulAccumulate(u[k], mod->m[0], c0, c1, c2);
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    EC_UNROLL_COLUMNS
    for (int k = N; k < 2 * N; k++) {
        EC_UNROLL
        for (int i = k - N + 1; i < N; i++) MulAccumulate(u[i], mod->m[k - i], c0, c1, c2);
        AddAccumulate(product[k], c0, c1, c2);
        t[k - N] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    t[N] = c0;  // 0 or 1
    FinalSubtract<N>(mod, out, t);
}

// The NIST primes as sums of signed powers of two, sign 2^(32 word +
// shift): P-256's p = 2^256 - 2^224 + 2^192 + 2^96 - 1, P-384's p = 2^384 -
// 2^128 - 2^96 + 2^32 - 1, P-521's p = 2^521 - 1. Each has -1 as its only
// term below 2^32, so m0inv = 1 and u m is a handful of shifted copies of u:
// the reduction adds and subtracts words instead of multiplying.
struct SparseTerm {
    int word, shift, sign;
};
template <int N>
struct SparsePrime;
template <>
struct SparsePrime<8> {
    static constexpr int kTerms = 4;  // besides the -1
    static constexpr SparseTerm kTerm[kTerms] = {{3, 0, 1}, {6, 0, 1}, {7, 0, -1}, {8, 0, 1}};
};
template <>
struct SparsePrime<12> {
    static constexpr int kTerms = 4;
    static constexpr SparseTerm kTerm[kTerms] = {{1, 0, 1}, {3, 0, -1}, {4, 0, -1}, {12, 0, 1}};
};
template <>
struct SparsePrime<17> {
    static constexpr int kTerms = 1;
    static constexpr SparseTerm kTerm[kTerms] = {{16, 9, 1}};
};

// Whether mod->m is SparsePrime<N>'s value (public data).
template <int N>
bool IsSparsePrime(const EcModulus* mod) {
    EcLimb value[N + 1] = {};  // modulo 2^(32 (N + 1)): -1, then the terms
    for (int i = 0; i <= N; i++) value[i] = ~static_cast<EcLimb>(0);
    for (int t = 0; t < SparsePrime<N>::kTerms; t++) {
        const SparseTerm term = SparsePrime<N>::kTerm[t];
        EcLimb add[N + 1] = {};
        add[term.word] = static_cast<EcLimb>(1) << term.shift;
        EcLimb carry = 0;
        for (int i = 0; i <= N; i++) {
            const EcWide sum = term.sign > 0 ? static_cast<EcWide>(value[i]) + add[i] + carry
                                             : static_cast<EcWide>(value[i]) - add[i] - carry;
            value[i] = static_cast<EcLimb>(sum);
            carry = static_cast<EcLimb>(sum >> kEcLimbBits) & 1;
        }
    }
    EcLimb differ = value[N];
    for (int i = 0; i < N; i++) differ |= value[i] ^ mod->m[i];
    return mod->limbs == N && differ == 0;
}

// MontReduce for m = SparsePrime<N>: column k gets the terms' shifted
// copies of u's words (a shift splits a copy over two columns), and u[k]
// is the column's low word itself (m0inv = 1), which the -1 term clears.
// Columns may go negative on the way: the accumulator runs modulo 2^96 and
// moves to the next column by an arithmetic shift; the final value is the
// same (a b + u m) / R as MontReduce's.
template <int N>
inline void SparseReduce(EcLimb* out, const EcModulus* mod, const EcLimb* product) {
    typedef SparsePrime<N> Prime;
    EcLimb u[N], t[N + 1];
    EcLimb c0 = 0, c1 = 0, c2 = 0;
    EC_UNROLL_COLUMNS
    for (int k = 0; k < 2 * N; k++) {
        AddAccumulate(product[k], c0, c1, c2);
        EC_UNROLL
        for (int j = 0; j < Prime::kTerms; j++) {
            const SparseTerm term = Prime::kTerm[j];
            EcLimb part = 0;
            bool present = false;
            if (k - term.word >= 0 && k - term.word < N && k - term.word < k) {  // k is public
                part = u[k - term.word] << term.shift;
                present = true;
            }
            if (term.shift != 0 && k - term.word - 1 >= 0 && k - term.word - 1 < N) {
                part |= u[k - term.word - 1] >> (kEcLimbBits - term.shift);
                present = true;
            }
            if (!present) continue;
            if (term.sign > 0) {
                AddAccumulate(part, c0, c1, c2);
            } else {
                SubtractAccumulate(part, c0, c1, c2);
            }
        }
        if (k < N) {
            u[k] = c0;
        } else {
            t[k - N] = c0;
        }
        c0 = c1;
        c1 = c2;
        c2 = 0 - (c2 >> (kEcLimbBits - 1));  // the sign, extended
    }
    t[N] = c0;  // 0 or 1
    FinalSubtract<N>(mod, out, t);
}

template <int N>
EC_NOINLINE void MontMultiply(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EcLimb product[2 * N];
    EcLimb c0 = 0, c1 = 0, c2 = 0;
    EC_UNROLL_COLUMNS
    for (int k = 0; k < 2 * N - 1; k++) {
        EC_UNROLL
        for (int i = k < N ? 0 : k - N + 1; i <= (k < N ? k : N - 1); i++) MulAccumulate(a[i], b[k - i], c0, c1, c2);
        product[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    product[2 * N - 1] = c0;  // the product is below 2^(64 N): nothing above
    if (mod->sparse) {  // public: which modulus
        SparseReduce<N>(out, mod, product);
    } else {
        MontReduce<N>(mod, out, product);
    }
}

// out = a a / R mod m (a < m): each cross product a[i] a[j] (i < j) once,
// added twice, and the squares of the words; the same reduction.
template <int N>
EC_NOINLINE void MontSquare(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EcLimb product[2 * N];
    EcLimb c0 = 0, c1 = 0, c2 = 0;
    EC_UNROLL_COLUMNS
    for (int k = 0; k < 2 * N - 1; k++) {
        EC_UNROLL
        for (int i = k < N ? 0 : k - N + 1; i < k - i; i++) MulAccumulateTwice(a[i], a[k - i], c0, c1, c2);
        if (k % 2 == 0) MulAccumulate(a[k / 2], a[k / 2], c0, c1, c2);  // k is public
        product[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    product[2 * N - 1] = c0;
    if (mod->sparse) {
        SparseReduce<N>(out, mod, product);
    } else {
        MontReduce<N>(mod, out, product);
    }
}
#endif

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
        for (int k = 0; k < 4; k++) MontSquare<N>(mod, result, result);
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
