// The curve fields' Montgomery multiplication, squaring, addition and
// subtraction on every platform (the i686 build has code of its own for
// them): for the three curves' p and n, a table of edge operands and
// random ones, the product against the generic reduction (the NIST primes
// take additions instead), the squaring against the multiplication, the
// sum and difference against each other, and natively all of them against
// GMP (a b / R, a + b, a - b mod m).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pubkey/ec_curve.h"
#include "pubkey/ec_field.h"
#include "pubkey/ec_field_ops.h"

#if defined(KEYFERRY_EC_FIELD_GMP)
#include <gmp.h>
#endif

namespace {

// EcResidue is a plain array, which a std::vector cannot hold as its element; the struct around it
// makes a residue copyable.
struct Operand {
    EcResidue value;
};

// Operands below m: the edges (0, 1, 2, m - 1, m - 2, R mod m, words of all
// ones or of one bit, cut to m's bit length and reduced once), then
// pseudo-random ones.
std::vector<Operand> Operands(const EcModulus* mod) {
    std::vector<Operand> out;
    // Brings a raw pattern into the range the field functions take: limbs above the modulus are
    // cleared, the top limb is cut to m's bit length, and one conditional subtraction of m does
    // the rest. Raw values can therefore be written without regard to the curve.
    auto add = [&](const EcLimb* raw) {
        Operand o = {};
        std::memcpy(o.value, raw, sizeof o.value);
        // For P-521 with 64-bit limbs, top = 520 / 64 = 8 and spare = 9 * 64 - 521 = 55, so the
        // mask keeps the low 9 bits of limb 8. For P-256 spare is 0 and the top limb stays whole.
        const int top = (mod->bits - 1) / kEcLimbBits;
        const int spare = (top + 1) * kEcLimbBits - mod->bits;
        for (int i = top + 1; i < kEcMaxLimbs; i++) o.value[i] = 0;
        if (spare > 0) o.value[top] &= ~static_cast<EcLimb>(0) >> spare;
        EcReduceOnce(mod, o.value, o.value);  // below 2^bits < 2m
        out.push_back(o);
    };
    EcResidue raw = {};
    add(raw);
    raw[0] = 1;
    add(raw);
    raw[0] = 2;
    add(raw);
    std::memcpy(raw, mod->m, sizeof raw);
    raw[0] -= 1;  // m is odd
    add(raw);
    // Borrows nothing either, as the low limb of each modulus here is well above 2.
    raw[0] -= 1;
    add(raw);
    // Montgomery multiplication by R mod m must give the other operand back, because a * R / R =
    // a.
    add(mod->one);
    const EcLimb patterns[] = {~static_cast<EcLimb>(0), static_cast<EcLimb>(1) << (kEcLimbBits - 1), 1,
                               static_cast<EcLimb>(0x5555555555555555ull)};
    for (EcLimb pattern : patterns) {
        for (int i = 0; i < kEcMaxLimbs; i++) raw[i] = pattern;
        add(raw);
    }
    // A fixed seed makes a failure repeatable, and it must not be zero, since xorshift cannot
    // leave the zero state. p and n of one curve have the same bit length, so both start from the
    // same raw words and can differ only through the reduction.
    uint64_t state = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(mod->bits);
    for (int r = 0; r < 24; r++) {
        for (int i = 0; i < kEcMaxLimbs; i++) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // With 32-bit limbs the cast keeps the low half of the state, so the two limb sizes
            // test different numbers.
            raw[i] = static_cast<EcLimb>(state);
        }
        add(raw);
    }
    // 6 edges, 4 patterns and 24 random values make 34 operands, hence 34 * 34 = 1156 ordered
    // pairs for each modulus in the tests that pair them.
    return out;
}

// Writes the highest limb first at a fixed width, so two strings are equal exactly when the first
// mod->limbs limbs are. Limbs above those are not looked at.
std::string Hex(const EcModulus* mod, const EcLimb* a) {
    std::string out;
    char digits[24];
    for (int i = mod->limbs - 1; i >= 0; i--) {
        std::snprintf(digits, sizeof digits, kEcLimbBits == 64 ? "%016llx" : "%08llx",
                      static_cast<unsigned long long>(a[i]));
        out += digits;
    }
    return out;
}

void Square(const EcModulus* mod, EcLimb* out, const EcLimb* a) {
    // MontSquare takes the limb count as a template argument, so the macro turns the run-time
    // mod->limbs into the constant N.
    EC_WITH_LIMBS(mod->limbs, ec_ops::MontSquare<N>(mod, out, a));
}

#if defined(KEYFERRY_EC_FIELD_GMP)
void ToMpz(mpz_t out, const EcModulus* mod, const EcLimb* a) {
    // Order -1 reads the least significant limb first, endian 0 takes the machine's byte order,
    // and 0 nails uses all bits of a limb.
    mpz_import(out, static_cast<size_t>(mod->limbs), -1, sizeof(EcLimb), 0, 0, a);
}
#endif

struct Field {
    const char* name;
    const EcModulus* mod;
};

std::vector<Field> Fields() {
    return {{"P-256 p", &EcNistP256()->p}, {"P-256 n", &EcNistP256()->n}, {"P-384 p", &EcNistP384()->p},
            {"P-384 n", &EcNistP384()->n}, {"P-521 p", &EcNistP521()->p}, {"P-521 n", &EcNistP521()->n}};
}

TEST(EcFieldTest, MultiplyAndSquareAgreeWithTheGenericReductionAndEachOther) {
    for (const Field& field : Fields()) {
        SCOPED_TRACE(field.name);
        const EcModulus* mod = field.mod;
        // The curve's modulus is const and shared, so the flag is cleared in a copy. Where it is
        // already off, the copy equals the original and both products come from the same
        // reduction.
        EcModulus generic = *mod;
        generic.sparse = false;
        const std::vector<Operand> operands = Operands(mod);
        for (const Operand& a : operands) {
            EcResidue squared = {}, squaredByMultiply = {}, squaredGeneric = {};
            Square(mod, squared, a.value);
            EcMontMultiply(mod, squaredByMultiply, a.value, a.value);
            Square(&generic, squaredGeneric, a.value);
            ASSERT_EQ(Hex(mod, squared), Hex(mod, squaredByMultiply)) << Hex(mod, a.value);
            ASSERT_EQ(Hex(mod, squared), Hex(mod, squaredGeneric)) << Hex(mod, a.value);
            for (const Operand& b : operands) {
                EcResidue product = {}, productGeneric = {};
                EcMontMultiply(mod, product, a.value, b.value);
                EcMontMultiply(&generic, productGeneric, a.value, b.value);
                ASSERT_EQ(Hex(mod, product), Hex(mod, productGeneric)) << Hex(mod, a.value) << " " << Hex(mod, b.value);
                // Agreement alone would not show a product left at m or above by both reductions;
                // this demands the one representative below m. The mask is all ones for "less".
                ASSERT_EQ(EcLessMask(mod, product, mod->m), ~static_cast<EcLimb>(0));
            }
        }
    }
}

TEST(EcFieldTest, AddAndSubtractUndoEachOther) {
    for (const Field& field : Fields()) {
        SCOPED_TRACE(field.name);
        const EcModulus* mod = field.mod;
        const std::vector<Operand> operands = Operands(mod);
        for (const Operand& a : operands) {
            for (const Operand& b : operands) {
                EcResidue sum = {}, difference = {}, back = {};
                EcAdd(mod, sum, a.value, b.value);
                EcSubtract(mod, difference, a.value, b.value);
                // The round trip cannot see a missing reduction: if (m - 1) + 2 stayed m + 1
                // instead of becoming 1, subtracting 2 would still give m - 1. The range has to be
                // checked by itself.
                ASSERT_EQ(EcLessMask(mod, sum, mod->m), ~static_cast<EcLimb>(0));
                ASSERT_EQ(EcLessMask(mod, difference, mod->m), ~static_cast<EcLimb>(0));
                EcSubtract(mod, back, sum, b.value);
                ASSERT_EQ(Hex(mod, back), Hex(mod, a.value)) << Hex(mod, b.value);
                EcAdd(mod, back, difference, b.value);
                ASSERT_EQ(Hex(mod, back), Hex(mod, a.value)) << Hex(mod, b.value);
            }
        }
    }
}

TEST(EcFieldTest, TheNistPrimesTakeTheSparseReductionWhereTheLimbsAre32Bits) {
    const bool expected = kEcLimbBits == 32;
    EXPECT_EQ(EcNistP256()->p.sparse, expected);
    EXPECT_EQ(EcNistP384()->p.sparse, expected);
    EXPECT_EQ(EcNistP521()->p.sparse, expected);
    EXPECT_FALSE(EcNistP256()->n.sparse);
    EXPECT_FALSE(EcNistP384()->n.sparse);
    EXPECT_FALSE(EcNistP521()->n.sparse);
}

#if defined(KEYFERRY_EC_FIELD_GMP)
TEST(EcFieldTest, MultiplyAddAndSubtractMatchGmp) {
    mpz_t m, rInverse, x, y, expected, got;
    mpz_inits(m, rInverse, x, y, expected, got, nullptr);
    for (const Field& field : Fields()) {
        SCOPED_TRACE(field.name);
        const EcModulus* mod = field.mod;
        ToMpz(m, mod, mod->m);
        // R is 2^(limbs * limb bits), for P-521 with 64-bit limbs 2^576. m is odd and shares no
        // factor with R, so the inverse exists; mpz_invert returns 0 when there is none.
        mpz_set_ui(rInverse, 1);
        mpz_mul_2exp(rInverse, rInverse, static_cast<mp_bitcnt_t>(mod->limbs * kEcLimbBits));
        ASSERT_NE(mpz_invert(rInverse, rInverse, m), 0);
        std::vector<Operand> operands = Operands(mod);
        // One final subtraction is still enough for a = R - 1: the reduction adds less than R * m
        // to a * b < R * m, and dividing by R leaves less than 2m. Addition and subtraction have
        // no such slack, so this value stays out of their loop.
        Operand wide = {};  // a may be any value below R when b < m
        for (int i = 0; i < mod->limbs; i++) wide.value[i] = ~static_cast<EcLimb>(0);
        std::vector<Operand> firsts = operands;
        firsts.push_back(wide);
        for (const Operand& a : firsts) {
            for (const Operand& b : operands) {
                EcResidue product = {};
                EcMontMultiply(mod, product, a.value, b.value);
                ToMpz(x, mod, a.value);
                ToMpz(y, mod, b.value);
                mpz_mul(expected, x, y);
                mpz_mul(expected, expected, rInverse);
                mpz_mod(expected, expected, m);
                ToMpz(got, mod, product);
                ASSERT_EQ(mpz_cmp(expected, got), 0) << Hex(mod, a.value) << " " << Hex(mod, b.value);
            }
        }
        for (const Operand& a : operands) {
            for (const Operand& b : operands) {
                EcResidue sum = {}, difference = {};
                EcAdd(mod, sum, a.value, b.value);
                EcSubtract(mod, difference, a.value, b.value);
                ToMpz(x, mod, a.value);
                ToMpz(y, mod, b.value);
                mpz_add(expected, x, y);
                mpz_mod(expected, expected, m);
                ToMpz(got, mod, sum);
                ASSERT_EQ(mpz_cmp(expected, got), 0) << Hex(mod, a.value) << " + " << Hex(mod, b.value);
                // The difference may be negative, but mpz_mod returns a value from 0 to m - 1: 0 -
                // 1 becomes m - 1, as EcSubtract must give.
                mpz_sub(expected, x, y);
                mpz_mod(expected, expected, m);
                ToMpz(got, mod, difference);
                ASSERT_EQ(mpz_cmp(expected, got), 0) << Hex(mod, a.value) << " - " << Hex(mod, b.value);
            }
        }
    }
    mpz_clears(m, rInverse, x, y, expected, got, nullptr);
}
#endif

}  // namespace
