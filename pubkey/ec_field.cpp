#include "ec_field.h"

#include <cstring>

#include "memory.h"

namespace {

// Sum and difference of limb runs with the carry or borrow out (0 or 1).
EcLimb AddLimbs(EcLimb* out, const EcLimb* a, const EcLimb* b, int n) {
    EcLimb carry = 0;
    for (int i = 0; i < n; i++) {
        EcWide sum = static_cast<EcWide>(a[i]) + b[i] + carry;
        out[i] = static_cast<EcLimb>(sum);
        carry = static_cast<EcLimb>(sum >> kEcLimbBits);
    }
    return carry;
}

EcLimb SubtractLimbs(EcLimb* out, const EcLimb* a, const EcLimb* b, int n) {
    EcLimb borrow = 0;
    for (int i = 0; i < n; i++) {
        EcWide difference = static_cast<EcWide>(a[i]) - b[i] - borrow;
        out[i] = static_cast<EcLimb>(difference);
        borrow = static_cast<EcLimb>(difference >> kEcLimbBits) & 1;
    }
    return borrow;
}

}  // namespace

void EcModulusInit(EcModulus* mod, const unsigned char* bytes, int length) {
    std::memset(mod, 0, sizeof *mod);
    mod->limbs = (length * 8 + kEcLimbBits - 1) / kEcLimbBits;
    EcFromBytes(mod, mod->m, bytes, length);
    int bits = mod->limbs * kEcLimbBits;
    while (bits > 0 && ((mod->m[(bits - 1) / kEcLimbBits] >> ((bits - 1) % kEcLimbBits)) & 1) == 0) bits--;
    mod->bits = bits;
    // Newton's iteration doubles the correct low bits of m^-1 each step.
    EcLimb inverse = 1;
    for (int i = 0; i < 7; i++) inverse *= 2 - mod->m[0] * inverse;
    mod->m0inv = 0 - inverse;
    // R mod m and R^2 mod m by doubling 1 modulo m.
    EcResidue x = {1};
    for (int i = 0; i < 2 * mod->limbs * kEcLimbBits; i++) {
        if (i == mod->limbs * kEcLimbBits) std::memcpy(mod->one, x, sizeof x);
        EcAdd(mod, x, x, x);
    }
    std::memcpy(mod->r2, x, sizeof x);
}

EcLimb EcIsZeroMask(const EcModulus* mod, const EcLimb* a) {
    EcLimb any = 0;
    for (int i = 0; i < mod->limbs; i++) any |= a[i];
    // (any | -any) has its top bit set exactly when any != 0.
    return ((any | (0 - any)) >> (kEcLimbBits - 1)) - 1;
}

EcLimb EcLessMask(const EcModulus* mod, const EcLimb* a, const EcLimb* b) {
    EcLimb borrow = 0;
    for (int i = 0; i < mod->limbs; i++) {
        EcWide difference = static_cast<EcWide>(a[i]) - b[i] - borrow;
        borrow = static_cast<EcLimb>(difference >> kEcLimbBits) & 1;
    }
    return 0 - borrow;
}

void EcSelect(const EcModulus* mod, EcLimb* out, EcLimb mask, const EcLimb* a, const EcLimb* b) {
    for (int i = 0; i < mod->limbs; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

void EcAdd(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    // a + b < 2m; with carry c and the borrow w of (a + b) - m, the sum
    // itself is kept exactly when w = 1 and c = 0 (it is below m).
    EcResidue sum, reduced;
    EcLimb carry = AddLimbs(sum, a, b, mod->limbs);
    EcLimb borrow = SubtractLimbs(reduced, sum, mod->m, mod->limbs);
    EcSelect(mod, out, 0 - (borrow & (carry ^ 1)), sum, reduced);
    WipeMemory(sum, sizeof sum);
    WipeMemory(reduced, sizeof reduced);
}

void EcSubtract(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    // a - b > -m: add m back when it borrowed.
    EcResidue difference, masked;
    EcLimb borrow = SubtractLimbs(difference, a, b, mod->limbs);
    for (int i = 0; i < mod->limbs; i++) masked[i] = mod->m[i] & (0 - borrow);
    AddLimbs(out, difference, masked, mod->limbs);
    WipeMemory(difference, sizeof difference);
    WipeMemory(masked, sizeof masked);
}

void EcReduceOnce(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EcResidue reduced;
    EcLimb borrow = SubtractLimbs(reduced, a, mod->m, mod->limbs);
    EcSelect(mod, out, 0 - borrow, a, reduced);
    WipeMemory(reduced, sizeof reduced);
}

void EcMontMultiply(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    // Coarsely integrated operand scanning. After step i the running value t
    // (limbs + 2 words) is (a * b[0..i] + u * m) / 2^(bits*(i+1)) < 2m, so
    // the last word t[n+1] is at most 1 and one masked subtraction of m
    // finishes.
    const int n = mod->limbs;
    EcLimb t[kEcMaxLimbs + 2] = {};
    for (int i = 0; i < n; i++) {
        EcWide carry = 0;
        for (int j = 0; j < n; j++) {
            carry += static_cast<EcWide>(a[j]) * b[i] + t[j];
            t[j] = static_cast<EcLimb>(carry);
            carry >>= kEcLimbBits;
        }
        carry += t[n];
        t[n] = static_cast<EcLimb>(carry);
        t[n + 1] = static_cast<EcLimb>(carry >> kEcLimbBits);

        const EcLimb u = t[0] * mod->m0inv;  // makes t + u m divisible by 2^bits
        carry = static_cast<EcWide>(u) * mod->m[0] + t[0];
        carry >>= kEcLimbBits;
        for (int j = 1; j < n; j++) {
            carry += static_cast<EcWide>(u) * mod->m[j] + t[j];
            t[j - 1] = static_cast<EcLimb>(carry);
            carry >>= kEcLimbBits;
        }
        carry += t[n];
        t[n - 1] = static_cast<EcLimb>(carry);
        t[n] = t[n + 1] + static_cast<EcLimb>(carry >> kEcLimbBits);
    }
    // t = t[0..n] < 2m: subtract m unless that borrows past t[n].
    EcResidue reduced;
    EcLimb borrow = SubtractLimbs(reduced, t, mod->m, n);
    borrow = static_cast<EcLimb>((static_cast<EcWide>(t[n]) - borrow) >> kEcLimbBits) & 1;
    EcSelect(mod, out, 0 - borrow, t, reduced);
    WipeMemory(t, sizeof t);
    WipeMemory(reduced, sizeof reduced);
}

void EcToMont(const EcModulus* mod, EcLimb* out, const EcLimb* a) { EcMontMultiply(mod, out, a, mod->r2); }

void EcFromMont(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EcResidue unit = {1};
    EcMontMultiply(mod, out, a, unit);
}

void EcInvert(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    // Left to right over the bits of m - 2 (m is odd and above 2, so m - 2
    // only changes the low limb and borrows nowhere).
    EcResidue exponent, result, base;
    std::memcpy(exponent, mod->m, sizeof exponent);
    exponent[0] -= 2;
    std::memcpy(base, a, sizeof base);
    std::memcpy(result, mod->one, sizeof result);
    for (int bit = mod->bits - 1; bit >= 0; bit--) {
        EcMontMultiply(mod, result, result, result);
        if ((exponent[bit / kEcLimbBits] >> (bit % kEcLimbBits)) & 1) {  // public exponent bit
            EcMontMultiply(mod, result, result, base);
        }
    }
    std::memcpy(out, result, sizeof result);
    WipeMemory(result, sizeof result);
    WipeMemory(base, sizeof base);
}

void EcFromBytes(const EcModulus* mod, EcLimb* out, const unsigned char* bytes, int length) {
    for (int i = 0; i < mod->limbs; i++) out[i] = 0;
    for (int i = 0; i < length; i++) {
        const int position = length - 1 - i;  // byte i from the least significant end
        out[i / static_cast<int>(sizeof(EcLimb))] |= static_cast<EcLimb>(bytes[position])
                                                     << (8 * (i % static_cast<int>(sizeof(EcLimb))));
    }
}

void EcToBytes(const EcModulus* mod, unsigned char* out, int length, const EcLimb* a) {
    (void)mod;
    for (int i = 0; i < length; i++) {
        out[length - 1 - i] =
            static_cast<unsigned char>(a[i / static_cast<int>(sizeof(EcLimb))] >> (8 * (i % static_cast<int>(sizeof(EcLimb)))));
    }
}
