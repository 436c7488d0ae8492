// Field arithmetic mod p = 2^255 - 19 on eight 32-bit words.
//
// Bounds: inputs and outputs are in [0, 2^256). Since 2^256 = 2p + 38,
// 2^256 is congruent to 38, so a carry out of the top word is folded back
// as 38 added at the bottom, a borrow as 38 subtracted. Each fold is
// followed by a second one that can only touch the lowest word (see the
// comments at each), so every result stays within eight words.
#include "pubkey/field25519.h"

#include "pubkey/masked_subtract.h"
#include "framework/base/memory.h"

namespace {

// Adds 38 * carry (carry <= 2^32 / 38 or so) into r, then the rare second
// carry: when the first fold wraps past 2^256, r is now below 38 * carry
// < 2^32 - 38, so 38 more fits the lowest word.
void FoldCarry(uint32_t r[8], uint64_t carry) {
    uint64_t t = static_cast<uint64_t>(r[0]) + 38 * carry;
    r[0] = static_cast<uint32_t>(t);
    t >>= 32;
    for (int i = 1; i < 8; i++) {
        t += r[i];
        r[i] = static_cast<uint32_t>(t);
        t >>= 32;
    }
    r[0] += static_cast<uint32_t>(38 * t);
}

// Reduces a 512-bit product (sixteen words) to eight: the high half times
// 38 joins the low half. Column sums stay below 2^32 + 38 * 2^32 + 2^32,
// well within 64 bits; the carry left is at most 39.
void ReduceWide(uint32_t r[8], const uint32_t t[16]) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; i++) {
        carry += static_cast<uint64_t>(t[i]) + 38 * static_cast<uint64_t>(t[i + 8]);
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    FoldCarry(r, carry);
}

const uint32_t kP[8] = {0xffffffed, 0xffffffff, 0xffffffff, 0xffffffff,
                        0xffffffff, 0xffffffff, 0xffffffff, 0x7fffffff};

void SquareTimes(FieldElement* r, const FieldElement* a, int count) {
    FieldSquare(r, a);
    for (int i = 1; i < count; i++) {
        FieldSquare(r, r);
    }
}

// a^(2^250 - 1) in *z250 and a^11 in *z11: the common start of the
// inversion and square-root powers.
void PowTwo250Minus1(FieldElement* z250, FieldElement* z11, const FieldElement* a) {
    FieldElement t0, t1, t2;
    FieldSquare(&t0, a);             // a^2
    SquareTimes(&t1, &t0, 2);        // a^8
    FieldMultiply(&t1, &t1, a);      // a^9
    FieldMultiply(z11, &t1, &t0);    // a^11
    FieldSquare(&t0, z11);           // a^22
    FieldMultiply(&t0, &t0, &t1);    // a^(2^5 - 1)
    SquareTimes(&t1, &t0, 5);
    FieldMultiply(&t0, &t1, &t0);    // a^(2^10 - 1)
    SquareTimes(&t1, &t0, 10);
    FieldMultiply(&t1, &t1, &t0);    // a^(2^20 - 1)
    SquareTimes(&t2, &t1, 20);
    FieldMultiply(&t1, &t2, &t1);    // a^(2^40 - 1)
    SquareTimes(&t1, &t1, 10);
    FieldMultiply(&t0, &t1, &t0);    // a^(2^50 - 1)
    SquareTimes(&t1, &t0, 50);
    FieldMultiply(&t1, &t1, &t0);    // a^(2^100 - 1)
    SquareTimes(&t2, &t1, 100);
    FieldMultiply(&t1, &t2, &t1);    // a^(2^200 - 1)
    SquareTimes(&t1, &t1, 50);
    FieldMultiply(z250, &t1, &t0);   // a^(2^250 - 1)
    WipeMemory(&t0, sizeof t0);
    WipeMemory(&t1, sizeof t1);
    WipeMemory(&t2, sizeof t2);
}

}  // namespace

void FieldZero(FieldElement* r) {
    for (uint32_t& word : r->w) word = 0;
}

void FieldOne(FieldElement* r) {
    FieldZero(r);
    r->w[0] = 1;
}

void FieldAdd(FieldElement* r, const FieldElement* a, const FieldElement* b) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; i++) {
        carry += static_cast<uint64_t>(a->w[i]) + b->w[i];
        r->w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    FoldCarry(r->w, carry);  // carry is 0 or 1
}

void FieldSubtract(FieldElement* r, const FieldElement* a, const FieldElement* b) {
    int64_t borrow = 0;
    for (int i = 0; i < 8; i++) {
        borrow += static_cast<int64_t>(a->w[i]) - b->w[i];
        r->w[i] = static_cast<uint32_t>(borrow);
        borrow >>= 32;  // 0 or -1
    }
    // A borrow left r = a - b + 2^256: take 38 off. When that borrows too, r
    // was below 38 and is now at least 2^256 - 38, so the second 38 comes
    // off the lowest word without a borrow.
    borrow = static_cast<int64_t>(r->w[0]) + 38 * borrow;
    r->w[0] = static_cast<uint32_t>(borrow);
    borrow >>= 32;
    for (int i = 1; i < 8; i++) {
        borrow += r->w[i];
        r->w[i] = static_cast<uint32_t>(borrow);
        borrow >>= 32;
    }
    r->w[0] -= static_cast<uint32_t>(38 & -static_cast<uint32_t>(borrow & 1));
}

void FieldNegate(FieldElement* r, const FieldElement* a) {
    FieldElement zero;
    FieldZero(&zero);
    FieldSubtract(r, &zero, a);
}

void FieldMultiply(FieldElement* r, const FieldElement* a, const FieldElement* b) {
    // Schoolbook rows: (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so a product
    // plus the word below it plus the carry never leaves 64 bits.
    uint32_t t[16] = {};
    for (int i = 0; i < 8; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; j++) {
            carry += static_cast<uint64_t>(a->w[i]) * b->w[j] + t[i + j];
            t[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        t[i + 8] = static_cast<uint32_t>(carry);
    }
    ReduceWide(r->w, t);
    WipeMemory(t, sizeof t);
}

void FieldSquare(FieldElement* r, const FieldElement* a) {
    // The products a_i a_j with i < j once, doubled, then the squares on the
    // diagonal: 36 multiplications instead of 64. Row sums as in multiply.
    uint32_t t[16] = {};
    for (int i = 0; i < 7; i++) {
        uint64_t carry = 0;
        for (int j = i + 1; j < 8; j++) {
            carry += static_cast<uint64_t>(a->w[i]) * a->w[j] + t[i + j];
            t[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        t[i + 8] = static_cast<uint32_t>(carry);
    }
    // Double: the cross sum is below 2^511, so the shift loses nothing.
    uint32_t top = 0;
    for (int i = 0; i < 16; i++) {
        uint32_t next = t[i] >> 31;
        t[i] = (t[i] << 1) | top;
        top = next;
    }
    uint64_t carry = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t square = static_cast<uint64_t>(a->w[i]) * a->w[i];
        carry += static_cast<uint64_t>(t[2 * i]) + static_cast<uint32_t>(square);
        t[2 * i] = static_cast<uint32_t>(carry);
        carry >>= 32;
        carry += static_cast<uint64_t>(t[2 * i + 1]) + (square >> 32);
        t[2 * i + 1] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    // The full square is below 2^512: no carry is left.
    ReduceWide(r->w, t);
    WipeMemory(t, sizeof t);
}

void FieldInvert(FieldElement* r, const FieldElement* a) {
    FieldElement z250, z11;
    PowTwo250Minus1(&z250, &z11, a);
    SquareTimes(&z250, &z250, 5);    // a^(2^255 - 32)
    FieldMultiply(r, &z250, &z11);   // a^(2^255 - 21) = a^(p - 2)
    WipeMemory(&z250, sizeof z250);
    WipeMemory(&z11, sizeof z11);
}

void FieldPowP58(FieldElement* r, const FieldElement* a) {
    FieldElement z250, z11;
    FieldElement base = *a;  // r may alias a
    PowTwo250Minus1(&z250, &z11, &base);
    SquareTimes(&z250, &z250, 2);    // a^(2^252 - 4)
    FieldMultiply(r, &z250, &base);  // a^(2^252 - 3)
    WipeMemory(&z250, sizeof z250);
    WipeMemory(&z11, sizeof z11);
    WipeMemory(&base, sizeof base);
}

void FieldSelect(FieldElement* r, const FieldElement* a, uint32_t mask) {
    for (int i = 0; i < 8; i++) {
        r->w[i] ^= (r->w[i] ^ a->w[i]) & mask;
    }
}

void FieldCanonical(FieldElement* r, const FieldElement* a) {
    *r = *a;
    // Below 2^256 = 2p + 38: two subtractions at most.
    SubtractIfNotBelow(r->w, kP);
    SubtractIfNotBelow(r->w, kP);
}

void FieldToBytes(unsigned char out[32], const FieldElement* a) {
    FieldElement c;
    FieldCanonical(&c, a);
    for (int i = 0; i < 8; i++) {
        for (int k = 0; k < 4; k++) {
            out[4 * i + k] = static_cast<unsigned char>(c.w[i] >> (8 * k));
        }
    }
    WipeMemory(&c, sizeof c);
}

void FieldFromBytes(FieldElement* r, const unsigned char in[32]) {
    for (int i = 0; i < 8; i++) {
        r->w[i] = static_cast<uint32_t>(in[4 * i]) | static_cast<uint32_t>(in[4 * i + 1]) << 8 |
                  static_cast<uint32_t>(in[4 * i + 2]) << 16 | static_cast<uint32_t>(in[4 * i + 3]) << 24;
    }
    r->w[7] &= 0x7fffffff;
}

bool FieldBytesAreCanonical(const unsigned char in[32]) {
    // p = 7f ff .. ff ed (big-endian). A value is p or more only when bytes
    // 1 .. 30 are all ff, the top byte (without its sign bit) is 7f and the
    // lowest is ed or more.
    if ((in[31] & 0x7f) != 0x7f) return true;
    for (int i = 30; i >= 1; i--) {
        if (in[i] != 0xff) return true;
    }
    return in[0] < 0xed;
}

uint32_t FieldIsZeroMask(const FieldElement* a) {
    FieldElement c;
    FieldCanonical(&c, a);
    uint32_t any = 0;
    for (uint32_t word : c.w) any |= word;
    WipeMemory(&c, sizeof c);
    // any == 0 -> all ones; otherwise 0.
    return static_cast<uint32_t>((static_cast<uint64_t>(any) - 1) >> 32);
}

uint32_t FieldIsOdd(const FieldElement* a) {
    FieldElement c;
    FieldCanonical(&c, a);
    uint32_t bit = c.w[0] & 1;
    WipeMemory(&c, sizeof c);
    return bit;
}
