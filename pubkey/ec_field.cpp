/*
 * Lets callers use one set of functions for all limb counts: the arithmetic wrappers pick a
 * template instance from mod->limbs, while masks and byte conversions use plain loops.
 * EcModulusInit comes first, as the arithmetic reads the limb count, modulus and constants it
 * stores. It calls EcFromBytes and EcAdd on the half-built struct, which works because they need
 * only limbs and m.
 */
#include "pubkey/ec_field.h"

#include <cstring>

#include "pubkey/ec_field_ops.h"
#include "framework/base/memory.h"

#if defined(__GNUC__)
// Inlined, block would join the caller's own frame instead of overlying the stack its returned
// callees used.
__attribute__((noinline))
#endif
void EcWipeStack() {
    unsigned char block[kEcStackWipeBytes];
    WipeMemory(block, sizeof block);
}

void EcModulusInit(EcModulus* mod, const unsigned char* bytes, int length) {
    std::memset(mod, 0, sizeof *mod);
    // Rounds up: 66 bytes are 528 bits, so 9 limbs of 64 bits or 17 of 32. Must precede
    // EcFromBytes, which loops over limbs.
    mod->limbs = (length * 8 + kEcLimbBits - 1) / kEcLimbBits;
    EcFromBytes(mod, mod->m, bytes, length);
    int bits = mod->limbs * kEcLimbBits;
    while (bits > 0 && ((mod->m[(bits - 1) / kEcLimbBits] >> ((bits - 1) % kEcLimbBits)) & 1) == 0) bits--;
    mod->bits = bits;
    // Newton's iteration doubles the correct low bits of m^-1 each step.
    EcLimb inverse = 1;
    // The seed 1 is right modulo 2 because m is odd; six steps reach 64 bits, so seven suffice for
    // either limb size.
    for (int i = 0; i < 7; i++) inverse *= 2 - mod->m[0] * inverse;
    mod->m0inv = 0 - inverse;
#if !defined(__SIZEOF_INT128__) || defined(KEYFERRY_EC_32BIT_LIMBS)
    EC_WITH_LIMBS(mod->limbs, mod->sparse = ec_ops::IsSparsePrime<N>(mod));
#endif
    // R mod m and R^2 mod m by doubling 1 modulo m.
    EcResidue x = {1};
    for (int i = 0; i < 2 * mod->limbs * kEcLimbBits; i++) {
        // After i doublings x is 2^i mod m, so the copy is taken before this pass doubles again.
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
        const EcWide difference = static_cast<EcWide>(a[i]) - b[i] - borrow;
        borrow = static_cast<EcLimb>(difference >> kEcLimbBits) & 1;
    }
    // A final borrow means a < b; equal values leave none and give 0.
    return 0 - borrow;
}

void EcAdd(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EC_WITH_LIMBS(mod->limbs, ec_ops::Add<N>(mod, out, a, b));
}

void EcSubtract(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EC_WITH_LIMBS(mod->limbs, ec_ops::Subtract<N>(mod, out, a, b));
}

void EcReduceOnce(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EC_WITH_LIMBS(mod->limbs, ec_ops::ReduceOnce<N>(mod, out, a));
}

void EcMontMultiply(const EcModulus* mod, EcLimb* out, const EcLimb* a, const EcLimb* b) {
    EC_WITH_LIMBS(mod->limbs, ec_ops::MontMultiply<N>(mod, out, a, b));
}

void EcToMont(const EcModulus* mod, EcLimb* out, const EcLimb* a) { EcMontMultiply(mod, out, a, mod->r2); }

void EcFromMont(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    // Plain 1, not mod->one: a * 1 / R strips the factor R.
    const EcResidue unit = {1};
    EcMontMultiply(mod, out, a, unit);
}

void EcInvert(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    EC_WITH_LIMBS(mod->limbs, ec_ops::Invert<N>(mod, out, a));
    EcWipeStack();
}

void EcFromBytes(const EcModulus* mod, EcLimb* out, const unsigned char* bytes, int length) {
    const int limbBytes = static_cast<int>(sizeof(EcLimb));
    for (int i = 0; i < mod->limbs; i++) out[i] = 0;
    for (int i = 0; i < length; i++) {  // byte i from the least significant end
        // With 64-bit limbs, i = 9 lands in limb 1 shifted by 8.
        out[i / limbBytes] |= static_cast<EcLimb>(bytes[length - 1 - i]) << (8 * (i % limbBytes));
    }
}

void EcToBytes(const EcModulus* mod, unsigned char* out, int length, const EcLimb* a) {
    (void)mod;
    const int limbBytes = static_cast<int>(sizeof(EcLimb));
    for (int i = 0; i < length; i++) {
        out[length - 1 - i] = static_cast<unsigned char>(a[i / limbBytes] >> (8 * (i % limbBytes)));
    }
}
