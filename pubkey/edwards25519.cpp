// edwards25519 point arithmetic (the addition and doubling formulas of RFC
// 8032 section 5.1.4, for a = -1) and the fixed-base table behind
// constant-time scalar multiplication.
#include "pubkey/edwards25519.h"

#include <cstdint>

#include "framework/base/memory.h"

namespace {

// An affine point stored as (y - x, y + x, 2 d x y): the form a mixed
// addition wants. The neutral point is (1, 1, 0).
struct AffineEntry {
    FieldElement yMinusX, yPlusX, xy2d;
};

// The constant d = -121665/121666 and 2d, and sqrt(-1), from their byte
// encodings (little-endian).
const unsigned char kCurveD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                   0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                   0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
const unsigned char kSqrtMinusOne[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
                                         0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
                                         0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
// The base point's encoding: y = 4/5, x even.
const unsigned char kBaseEncoding[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

FieldElement Constant(const unsigned char bytes[32]) {
    FieldElement r;
    FieldFromBytes(&r, bytes);
    return r;
}

// 2d, which every addition multiplies by.
const FieldElement& CurveD2() {
    static const FieldElement kD2 = [] {
        FieldElement d = Constant(kCurveD), d2;
        FieldAdd(&d2, &d, &d);
        return d2;
    }();
    return kD2;
}

void Identity(EdwardsPoint* r) {
    FieldZero(&r->x);
    FieldOne(&r->y);
    FieldOne(&r->z);
    FieldZero(&r->t);
}

void WipeTemporaries(FieldElement* f, int count) { WipeMemory(f, sizeof *f * static_cast<size_t>(count)); }

// The common end of both additions, from a = (y1 - x1)(y2 - x2),
// b = (y1 + x1)(y2 + x2), c = 2d t1 t2 and d = 2 z1 z2 in f[0..3]; f[4..7]
// are scratch. Wipes f[0..7].
void FinishAddition(EdwardsPoint* r, FieldElement f[8]) {
    FieldSubtract(&f[4], &f[1], &f[0]);  // e
    FieldSubtract(&f[5], &f[3], &f[2]);  // f
    FieldAdd(&f[6], &f[3], &f[2]);       // g
    FieldAdd(&f[7], &f[1], &f[0]);       // h
    FieldMultiply(&r->x, &f[4], &f[5]);
    FieldMultiply(&r->y, &f[6], &f[7]);
    FieldMultiply(&r->t, &f[4], &f[7]);
    FieldMultiply(&r->z, &f[5], &f[6]);
    WipeTemporaries(f, 8);
}

// r = p + q (unified: p = q and the neutral point included).
void Add(EdwardsPoint* r, const EdwardsPoint* p, const EdwardsPoint* q) {
    FieldElement f[8], u, v;
    FieldSubtract(&u, &p->y, &p->x);
    FieldSubtract(&v, &q->y, &q->x);
    FieldMultiply(&f[0], &u, &v);
    FieldAdd(&u, &p->y, &p->x);
    FieldAdd(&v, &q->y, &q->x);
    FieldMultiply(&f[1], &u, &v);
    FieldMultiply(&f[2], &p->t, &q->t);
    FieldMultiply(&f[2], &f[2], &CurveD2());
    FieldMultiply(&f[3], &p->z, &q->z);
    FieldAdd(&f[3], &f[3], &f[3]);
    WipeMemory(&u, sizeof u);
    WipeMemory(&v, sizeof v);
    FinishAddition(r, f);
}

// r = p + q for q in affine table form.
void AddAffine(EdwardsPoint* r, const EdwardsPoint* p, const AffineEntry* q) {
    FieldElement f[8], u;
    FieldSubtract(&u, &p->y, &p->x);
    FieldMultiply(&f[0], &u, &q->yMinusX);
    FieldAdd(&u, &p->y, &p->x);
    FieldMultiply(&f[1], &u, &q->yPlusX);
    FieldMultiply(&f[2], &p->t, &q->xy2d);
    FieldAdd(&f[3], &p->z, &p->z);
    WipeMemory(&u, sizeof u);
    FinishAddition(r, f);
}

// r = 2p.
void Double(EdwardsPoint* r, const EdwardsPoint* p) {
    FieldElement f[8];  // a, b, c, h, e, g, ff, scratch
    FieldSquare(&f[0], &p->x);
    FieldSquare(&f[1], &p->y);
    FieldSquare(&f[2], &p->z);
    FieldAdd(&f[2], &f[2], &f[2]);
    FieldAdd(&f[3], &f[0], &f[1]);
    FieldAdd(&f[7], &p->x, &p->y);
    FieldSquare(&f[7], &f[7]);
    FieldSubtract(&f[4], &f[3], &f[7]);
    FieldSubtract(&f[5], &f[0], &f[1]);
    FieldAdd(&f[6], &f[2], &f[5]);
    FieldMultiply(&r->x, &f[4], &f[6]);
    FieldMultiply(&r->y, &f[5], &f[3]);
    FieldMultiply(&r->t, &f[4], &f[3]);
    FieldMultiply(&r->z, &f[6], &f[5]);
    WipeTemporaries(f, 8);
}

void Negate(EdwardsPoint* r, const EdwardsPoint* p) {
    FieldNegate(&r->x, &p->x);
    r->y = p->y;
    r->z = p->z;
    FieldNegate(&r->t, &p->t);
}

AffineEntry ToAffineEntry(const EdwardsPoint* p) {
    FieldElement zInverse, x, y;
    FieldInvert(&zInverse, &p->z);
    FieldMultiply(&x, &p->x, &zInverse);
    FieldMultiply(&y, &p->y, &zInverse);
    AffineEntry e;
    FieldSubtract(&e.yMinusX, &y, &x);
    FieldAdd(&e.yPlusX, &y, &x);
    FieldMultiply(&e.xy2d, &x, &y);
    FieldMultiply(&e.xy2d, &e.xy2d, &CurveD2());
    return e;
}

// kBaseTable[i][j] = (j + 1) 16^(2i) B: for each pair of hexadecimal digits
// of a scalar the multiples 1 .. 8 of its weight. Built once from the base
// point (public data).
struct BaseTable {
    AffineEntry entry[32][8];
};

BaseTable BuildBaseTable() {
    BaseTable table;
    EdwardsPoint weight;
    EdwardsDecode(&weight, kBaseEncoding);
    for (int i = 0; i < 32; i++) {
        EdwardsPoint multiple = weight;
        for (int j = 0; j < 8; j++) {
            table.entry[i][j] = ToAffineEntry(&multiple);
            Add(&multiple, &multiple, &weight);
        }
        for (int k = 0; k < 8; k++) Double(&weight, &weight);  // 256 times the weight
    }
    return table;
}

// Static storage rather than the heap: the table lives as long as the
// process and is no allocation anyone could be asked to account for.
const BaseTable& TheBaseTable() {
    static const BaseTable table = BuildBaseTable();
    return table;
}

// All ones when a == b (both small nonnegative), else 0.
uint32_t EqualMask(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((static_cast<uint64_t>(a ^ b) - 1) >> 32);
}

// The table entry digit * weight for a digit in -8 .. 8, read as all eight
// entries of the row under masks so that the address never depends on the
// digit; a negative digit negates the point by mask (swap y - x with y + x,
// negate 2dxy).
void SelectEntry(AffineEntry* r, int row, int32_t digit) {
    const BaseTable& table = TheBaseTable();
    uint32_t negative = static_cast<uint32_t>(digit) >> 31;        // 1 when digit < 0
    uint32_t magnitude = static_cast<uint32_t>(digit) ^ (0u - negative);
    magnitude += negative;                                          // |digit|
    FieldOne(&r->yMinusX);
    FieldOne(&r->yPlusX);
    FieldZero(&r->xy2d);
    for (uint32_t j = 0; j < 8; j++) {
        uint32_t mask = EqualMask(magnitude, j + 1);
        FieldSelect(&r->yMinusX, &table.entry[row][j].yMinusX, mask);
        FieldSelect(&r->yPlusX, &table.entry[row][j].yPlusX, mask);
        FieldSelect(&r->xy2d, &table.entry[row][j].xy2d, mask);
    }
    uint32_t negativeMask = 0u - negative;
    FieldElement swapped = r->yMinusX;
    FieldSelect(&r->yMinusX, &r->yPlusX, negativeMask);
    FieldSelect(&r->yPlusX, &swapped, negativeMask);
    FieldElement negated;
    FieldNegate(&negated, &r->xy2d);
    FieldSelect(&r->xy2d, &negated, negativeMask);
    WipeMemory(&swapped, sizeof swapped);
    WipeMemory(&negated, sizeof negated);
}

}  // namespace

bool EdwardsDecode(EdwardsPoint* point, const unsigned char in[32]) {
    if (!FieldBytesAreCanonical(in)) return false;
    const uint32_t sign = in[31] >> 7;
    FieldElement one, u, v, v3, x, check;
    FieldOne(&one);
    FieldFromBytes(&point->y, in);
    FieldSquare(&u, &point->y);
    const FieldElement d = Constant(kCurveD);
    FieldMultiply(&v, &u, &d);
    FieldSubtract(&u, &u, &one);  // y^2 - 1
    FieldAdd(&v, &v, &one);       // d y^2 + 1
    // x = u v^3 (u v^7)^((p-5)/8)
    FieldSquare(&v3, &v);
    FieldMultiply(&v3, &v3, &v);
    FieldSquare(&x, &v3);
    FieldMultiply(&x, &x, &v);
    FieldMultiply(&x, &x, &u);
    FieldPowP58(&x, &x);
    FieldMultiply(&x, &x, &v3);
    FieldMultiply(&x, &x, &u);
    // v x^2 is u (x is a root), -u (x sqrt(-1) is) or neither (no point).
    FieldSquare(&check, &x);
    FieldMultiply(&check, &check, &v);
    FieldElement difference;
    FieldSubtract(&difference, &check, &u);
    if (!FieldIsZeroMask(&difference)) {
        FieldAdd(&difference, &check, &u);
        if (!FieldIsZeroMask(&difference)) return false;
        const FieldElement root = Constant(kSqrtMinusOne);
        FieldMultiply(&x, &x, &root);
    }
    if (FieldIsZeroMask(&x) && sign) return false;
    if (FieldIsOdd(&x) != sign) FieldNegate(&x, &x);
    point->x = x;
    FieldOne(&point->z);
    FieldMultiply(&point->t, &point->x, &point->y);
    return true;
}

void EdwardsEncode(unsigned char out[32], const EdwardsPoint* point) {
    FieldElement zInverse, x, y;
    FieldInvert(&zInverse, &point->z);
    FieldMultiply(&x, &point->x, &zInverse);
    FieldMultiply(&y, &point->y, &zInverse);
    FieldToBytes(out, &y);
    out[31] = static_cast<unsigned char>(out[31] | FieldIsOdd(&x) << 7);
    WipeMemory(&zInverse, sizeof zInverse);
    WipeMemory(&x, sizeof x);
    WipeMemory(&y, sizeof y);
}

void EdwardsBaseMultiply(EdwardsPoint* r, const unsigned char scalar[32]) {
    // Signed hexadecimal digits e[0..63] in -8 .. 7 (the last up to 8):
    // scalar = sum e[i] 16^i. The carries are arithmetic, not branches.
    int32_t digit[64];
    for (int i = 0; i < 32; i++) {
        digit[2 * i] = scalar[i] & 15;
        digit[2 * i + 1] = (scalar[i] >> 4) & 15;
    }
    int32_t carry = 0;
    for (int i = 0; i < 63; i++) {
        digit[i] += carry;
        carry = (digit[i] + 8) >> 4;
        digit[i] -= carry * 16;
    }
    digit[63] += carry;
    // Odd digits first (their weights are 16 times a table row's), then
    // four doublings, then the even digits.
    AffineEntry entry;
    EdwardsPoint sum;
    Identity(&sum);
    for (int i = 1; i < 64; i += 2) {
        SelectEntry(&entry, i / 2, digit[i]);
        AddAffine(&sum, &sum, &entry);
    }
    for (int k = 0; k < 4; k++) Double(&sum, &sum);
    for (int i = 0; i < 64; i += 2) {
        SelectEntry(&entry, i / 2, digit[i]);
        AddAffine(&sum, &sum, &entry);
    }
    *r = sum;
    WipeMemory(digit, sizeof digit);
    WipeMemory(&carry, sizeof carry);
    WipeMemory(&entry, sizeof entry);
    WipeMemory(&sum, sizeof sum);
}

void EdwardsPublicCombination(EdwardsPoint* r, const unsigned char a[32], const unsigned char b[32],
                              const EdwardsPoint* A) {
    EdwardsPoint aB, minusA, bA;
    EdwardsBaseMultiply(&aB, a);
    Negate(&minusA, A);
    Identity(&bA);
    for (int bit = 254; bit >= 0; bit--) {  // plain double and add: b is public
        Double(&bA, &bA);
        if ((b[bit / 8] >> (bit % 8)) & 1) Add(&bA, &bA, &minusA);
    }
    Add(r, &aB, &bA);
}
