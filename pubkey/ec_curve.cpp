/*
 * Builds the three curve descriptions from big-endian constants and does group arithmetic on
 * points held as Montgomery residues. BuildCurve sets up both moduli before it converts any
 * coordinate, and the accessors keep the finished curves in statics. A received point enters
 * through EcDecodePoint, goes through EcScalarMultiply, which is made of EcPointDouble and
 * EcPointAdd, and leaves through EcPointAffine as plain residues for EcEncodePoint. One point has
 * many projective forms, so coordinates can be compared or encoded only after that conversion.
 */
#include "ec_curve.h"

#include <cstring>

#include "memory.h"

namespace {

// The curve constants of FIPS 186-4 appendix D.1.2, big-endian.
const unsigned char kP256Prime[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
// Smaller than the prime but of the same byte length, so one fieldBytes serves both moduli.
const unsigned char kP256Order[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84,
    0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};
const unsigned char kP256B[32] = {
    0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55,
    0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
    0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b,
};
// Uncompressed encoding: the tag 0x04, then x from offset 1 and y from offset 33, 32 bytes each.
const unsigned char kP256Generator[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6,
    0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33,
    0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42,
    0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e,
    0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40,
    0x68, 0x37, 0xbf, 0x51, 0xf5,
};
const unsigned char kP384Prime[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
};
const unsigned char kP384Order[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf, 0x58, 0x1a, 0x0d, 0xb2,
    0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73,
};
const unsigned char kP384B[48] = {
    0xb3, 0x31, 0x2f, 0xa7, 0xe2, 0x3e, 0xe7, 0xe4, 0x98, 0x8e, 0x05, 0x6b,
    0xe3, 0xf8, 0x2d, 0x19, 0x18, 0x1d, 0x9c, 0x6e, 0xfe, 0x81, 0x41, 0x12,
    0x03, 0x14, 0x08, 0x8f, 0x50, 0x13, 0x87, 0x5a, 0xc6, 0x56, 0x39, 0x8d,
    0x8a, 0x2e, 0xd1, 0x9d, 0x2a, 0x85, 0xc8, 0xed, 0xd3, 0xec, 0x2a, 0xef,
};
const unsigned char kP384Generator[97] = {
    0x04, 0xaa, 0x87, 0xca, 0x22, 0xbe, 0x8b, 0x05, 0x37, 0x8e, 0xb1, 0xc7,
    0x1e, 0xf3, 0x20, 0xad, 0x74, 0x6e, 0x1d, 0x3b, 0x62, 0x8b, 0xa7, 0x9b,
    0x98, 0x59, 0xf7, 0x41, 0xe0, 0x82, 0x54, 0x2a, 0x38, 0x55, 0x02, 0xf2,
    0x5d, 0xbf, 0x55, 0x29, 0x6c, 0x3a, 0x54, 0x5e, 0x38, 0x72, 0x76, 0x0a,
    0xb7, 0x36, 0x17, 0xde, 0x4a, 0x96, 0x26, 0x2c, 0x6f, 0x5d, 0x9e, 0x98,
    0xbf, 0x92, 0x92, 0xdc, 0x29, 0xf8, 0xf4, 0x1d, 0xbd, 0x28, 0x9a, 0x14,
    0x7c, 0xe9, 0xda, 0x31, 0x13, 0xb5, 0xf0, 0xb8, 0xc0, 0x0a, 0x60, 0xb1,
    0xce, 0x1d, 0x7e, 0x81, 0x9d, 0x7a, 0x43, 0x1d, 0x7c, 0x90, 0xea, 0x0e,
    0x5f,
};
// 521 bits fill 65 whole bytes and one bit of a 66th, hence the leading 0x01.
const unsigned char kP521Prime[66] = {
    0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
const unsigned char kP521Order[66] = {
    0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfa, 0x51, 0x86,
    0x87, 0x83, 0xbf, 0x2f, 0x96, 0x6b, 0x7f, 0xcc, 0x01, 0x48, 0xf7, 0x09,
    0xa5, 0xd0, 0x3b, 0xb5, 0xc9, 0xb8, 0x89, 0x9c, 0x47, 0xae, 0xbb, 0x6f,
    0xb7, 0x1e, 0x91, 0x38, 0x64, 0x09,
};
// The leading zero byte has to stay: b is read with the same 66-byte length as the prime.
const unsigned char kP521B[66] = {
    0x00, 0x51, 0x95, 0x3e, 0xb9, 0x61, 0x8e, 0x1c, 0x9a, 0x1f, 0x92, 0x9a,
    0x21, 0xa0, 0xb6, 0x85, 0x40, 0xee, 0xa2, 0xda, 0x72, 0x5b, 0x99, 0xb3,
    0x15, 0xf3, 0xb8, 0xb4, 0x89, 0x91, 0x8e, 0xf1, 0x09, 0xe1, 0x56, 0x19,
    0x39, 0x51, 0xec, 0x7e, 0x93, 0x7b, 0x16, 0x52, 0xc0, 0xbd, 0x3b, 0xb1,
    0xbf, 0x07, 0x35, 0x73, 0xdf, 0x88, 0x3d, 0x2c, 0x34, 0xf1, 0xef, 0x45,
    0x1f, 0xd4, 0x6b, 0x50, 0x3f, 0x00,
};
const unsigned char kP521Generator[133] = {
    0x04, 0x00, 0xc6, 0x85, 0x8e, 0x06, 0xb7, 0x04, 0x04, 0xe9, 0xcd, 0x9e,
    0x3e, 0xcb, 0x66, 0x23, 0x95, 0xb4, 0x42, 0x9c, 0x64, 0x81, 0x39, 0x05,
    0x3f, 0xb5, 0x21, 0xf8, 0x28, 0xaf, 0x60, 0x6b, 0x4d, 0x3d, 0xba, 0xa1,
    0x4b, 0x5e, 0x77, 0xef, 0xe7, 0x59, 0x28, 0xfe, 0x1d, 0xc1, 0x27, 0xa2,
    0xff, 0xa8, 0xde, 0x33, 0x48, 0xb3, 0xc1, 0x85, 0x6a, 0x42, 0x9b, 0xf9,
    0x7e, 0x7e, 0x31, 0xc2, 0xe5, 0xbd, 0x66, 0x01, 0x18, 0x39, 0x29, 0x6a,
    0x78, 0x9a, 0x3b, 0xc0, 0x04, 0x5c, 0x8a, 0x5f, 0xb4, 0x2c, 0x7d, 0x1b,
    0xd9, 0x98, 0xf5, 0x44, 0x49, 0x57, 0x9b, 0x44, 0x68, 0x17, 0xaf, 0xbd,
    0x17, 0x27, 0x3e, 0x66, 0x2c, 0x97, 0xee, 0x72, 0x99, 0x5e, 0xf4, 0x26,
    0x40, 0xc5, 0x50, 0xb9, 0x01, 0x3f, 0xad, 0x07, 0x61, 0x35, 0x3c, 0x70,
    0x86, 0xa2, 0x72, 0xc2, 0x40, 0x88, 0xbe, 0x94, 0x76, 0x9f, 0xd1, 0x66,
    0x50,
};

// prime, order and b must each hold fieldBytes bytes and generator 1 + 2 * fieldBytes. The two
// name pointers are stored as they are, so the strings must outlive the curve; the accessors pass
// literals.
void BuildCurve(EcCurve* curve, const char* keyName, const char* curveName, int digestBytes, const unsigned char* prime,
                const unsigned char* order, const unsigned char* b, const unsigned char* generator, int fieldBytes) {
    // Also clears the limbs above the modulus's own count, which the conversions below leave
    // unwritten.
    std::memset(curve, 0, sizeof *curve);
    curve->keyName = keyName;
    curve->curveName = curveName;
    curve->fieldBytes = fieldBytes;
    curve->digestBytes = digestBytes;
    // Must precede every EcToMont below, which multiplies by r2 and reduces with m0inv, both
    // derived here.
    EcModulusInit(&curve->p, prime, fieldBytes);
    EcModulusInit(&curve->n, order, fieldBytes);
    EcResidue plain;
    EcFromBytes(&curve->p, plain, b, fieldBytes);
    EcToMont(&curve->p, curve->b, plain);
    EcFromBytes(&curve->p, plain, generator + 1, fieldBytes);
    EcToMont(&curve->p, curve->g.x, plain);
    EcFromBytes(&curve->p, plain, generator + 1 + fieldBytes, fieldBytes);
    EcToMont(&curve->p, curve->g.y, plain);
    // p.one is R mod p, that is 1 in Montgomery form, so the affine x and y serve unchanged as X
    // and Y.
    std::memcpy(curve->g.z, curve->p.one, sizeof curve->g.z);
}

}  // namespace

const EcCurve* EcNistP256() {
    // The lambda lets the static be const although BuildCurve fills its object in place. EcCurve
    // holds no pointer into itself, so returning it by value is fine.
    static const EcCurve curve = [] {
        EcCurve c;
        BuildCurve(&c, "ecdsa-sha2-nistp256", "nistp256", 32, kP256Prime, kP256Order, kP256B, kP256Generator, 32);
        return c;
    }();
    return &curve;
}

const EcCurve* EcNistP384() {
    static const EcCurve curve = [] {
        EcCurve c;
        BuildCurve(&c, "ecdsa-sha2-nistp384", "nistp384", 48, kP384Prime, kP384Order, kP384B, kP384Generator, 48);
        return c;
    }();
    return &curve;
}

const EcCurve* EcNistP521() {
    static const EcCurve curve = [] {
        EcCurve c;
        // The digest has 64 bytes but a coordinate 66; for the other two curves these lengths are
        // equal, so code tested only there can confuse them.
        BuildCurve(&c, "ecdsa-sha2-nistp521", "nistp521", 64, kP521Prime, kP521Order, kP521B, kP521Generator, 66);
        return c;
    }();
    return &curve;
}

const EcCurve* EcCurveByKeyName(const unsigned char* name, int32_t length) {
    // Builds whichever curves do not exist yet, even if the first name matches.
    const EcCurve* curves[] = {EcNistP256(), EcNistP384(), EcNistP521()};
    for (const EcCurve* curve : curves) {
        // The order of these tests matters: null and negative lengths are refused before the cast,
        // and lengths must agree before memcmp, so it reads no more than length bytes. A mere
        // prefix of a name does not match.
        if (name != nullptr && length >= 0 && static_cast<size_t>(length) == std::strlen(curve->keyName) &&
            std::memcmp(name, curve->keyName, static_cast<size_t>(length)) == 0) {
            return curve;
        }
    }
    return nullptr;
}

// Results are gathered in locals and copied to out at the end, so out may be a, b or both. Adding
// a point to its negative simply yields Z = 0.
void EcPointAdd(const EcCurve* curve, EcPoint* out, const EcPoint* a, const EcPoint* b) {
    // Algorithm 4 of Renes, Costello and Batina: 12 multiplications, 2 by b.
    // Every value is a reduced residue, so no step needs a bound of its own.
    const EcModulus* p = &curve->p;
    EcResidue t0, t1, t2, t3, t4, x3, y3, z3;
    EcMontMultiply(p, t0, a->x, b->x);
    EcMontMultiply(p, t1, a->y, b->y);
    EcMontMultiply(p, t2, a->z, b->z);
    // (a.x + a.y)(b.x + b.y) minus the two products already in t0 and t1 leaves a.x b.y + a.y b.x
    // in t3, for one multiplication instead of two. The same trick then puts the y, z cross sum in
    // t4 and the x, z one in y3.
    EcAdd(p, t3, a->x, a->y);
    EcAdd(p, t4, b->x, b->y);
    EcMontMultiply(p, t3, t3, t4);
    EcAdd(p, t4, t0, t1);
    EcSubtract(p, t3, t3, t4);
    EcAdd(p, t4, a->y, a->z);
    EcAdd(p, x3, b->y, b->z);
    EcMontMultiply(p, t4, t4, x3);
    EcAdd(p, x3, t1, t2);
    EcSubtract(p, t4, t4, x3);
    EcAdd(p, x3, a->x, a->z);
    EcAdd(p, y3, b->x, b->z);
    EcMontMultiply(p, x3, x3, y3);
    EcAdd(p, y3, t0, t2);
    EcSubtract(p, y3, x3, y3);
    // With xz the cross sum in y3 and zz = t2, x3 ends as t1 + 3 (xz - b zz) and z3 as t1 - 3 (xz
    // - b zz). Tripling is done by two additions.
    EcMontMultiply(p, z3, curve->b, t2);
    EcSubtract(p, x3, y3, z3);
    EcAdd(p, z3, x3, x3);
    EcAdd(p, x3, x3, z3);
    EcSubtract(p, z3, t1, x3);
    EcAdd(p, x3, t1, x3);
    // y3 becomes 3 (b xz - 3 zz - xx), where xx is t0, and t0 itself then becomes 3 (xx - zz).
    EcMontMultiply(p, y3, curve->b, y3);
    EcAdd(p, t1, t2, t2);
    EcAdd(p, t2, t1, t2);
    EcSubtract(p, y3, y3, t2);
    EcSubtract(p, y3, y3, t0);
    EcAdd(p, t1, y3, y3);
    EcAdd(p, y3, t1, y3);
    EcAdd(p, t1, t0, t0);
    EcAdd(p, t0, t1, t0);
    EcSubtract(p, t0, t0, t2);
    // X = x3 t3 - t4 y3, Y = x3 z3 + t0 y3, Z = t4 z3 + t3 t0. Adding (0 : 1 : 0) to (x : y : z)
    // gives t3 = x, t4 = z, x3 = z3 = y and y3 = t0 = 0, so the result is (xy : y^2 : zy), the
    // same point scaled by y.
    EcMontMultiply(p, t1, t4, y3);
    EcMontMultiply(p, t2, t0, y3);
    EcMontMultiply(p, y3, x3, z3);
    EcAdd(p, y3, y3, t2);
    EcMontMultiply(p, x3, x3, t3);
    EcSubtract(p, x3, x3, t1);
    EcMontMultiply(p, z3, t4, z3);
    EcMontMultiply(p, t1, t3, t0);
    EcAdd(p, z3, z3, t1);
    std::memcpy(out->x, x3, sizeof x3);
    std::memcpy(out->y, y3, sizeof y3);
    std::memcpy(out->z, z3, sizeof z3);
    // The intermediates derive from the input points, which during a scalar multiplication depend
    // on the scalar.
    WipeMemory(t0, sizeof t0);
    WipeMemory(t1, sizeof t1);
    WipeMemory(t2, sizeof t2);
    WipeMemory(t3, sizeof t3);
    WipeMemory(t4, sizeof t4);
    WipeMemory(x3, sizeof x3);
    WipeMemory(y3, sizeof y3);
    WipeMemory(z3, sizeof z3);
}

// Maps the identity (0 : 1 : 0) to itself, which EcScalarMultiply relies on for leading zero
// windows. As in EcPointAdd, out is written last.
void EcPointDouble(const EcCurve* curve, EcPoint* out, const EcPoint* a) {
    // Algorithm 6 of Renes, Costello and Batina: 8 multiplications and 3
    // squarings, 2 by b.
    const EcModulus* p = &curve->p;
    EcResidue t0, t1, t2, t3, x3, y3, z3;
    EcMontMultiply(p, t0, a->x, a->x);
    EcMontMultiply(p, t1, a->y, a->y);
    EcMontMultiply(p, t2, a->z, a->z);
    EcMontMultiply(p, t3, a->x, a->y);
    EcAdd(p, t3, t3, t3);
    EcMontMultiply(p, z3, a->x, a->z);
    EcAdd(p, z3, z3, z3);
    // y3 becomes 3 (b z^2 - 2xz); x3 and y3 are then y^2 minus and plus that value, and their
    // product is the first part of Y.
    EcMontMultiply(p, y3, curve->b, t2);
    EcSubtract(p, y3, y3, z3);
    EcAdd(p, x3, y3, y3);
    EcAdd(p, y3, x3, y3);
    EcSubtract(p, x3, t1, y3);
    EcAdd(p, y3, t1, y3);
    EcMontMultiply(p, y3, x3, y3);
    EcMontMultiply(p, x3, x3, t3);
    EcAdd(p, t3, t2, t2);
    EcAdd(p, t2, t2, t3);
    EcMontMultiply(p, z3, curve->b, z3);
    EcSubtract(p, z3, z3, t2);
    EcSubtract(p, z3, z3, t0);
    EcAdd(p, t3, z3, z3);
    EcAdd(p, z3, z3, t3);
    EcAdd(p, t3, t0, t0);
    EcAdd(p, t0, t3, t0);
    EcSubtract(p, t0, t0, t2);
    EcMontMultiply(p, t0, t0, z3);
    EcAdd(p, y3, y3, t0);
    EcMontMultiply(p, t0, a->y, a->z);
    EcAdd(p, t0, t0, t0);
    EcMontMultiply(p, z3, t0, z3);
    EcSubtract(p, x3, x3, z3);
    // t0 is 2yz and t1 is y^2, so after two more doublings Z = 8 y^3 z. It is zero only for the
    // identity, since a group of odd prime order has no point with y = 0.
    EcMontMultiply(p, z3, t0, t1);
    EcAdd(p, z3, z3, z3);
    EcAdd(p, z3, z3, z3);
    std::memcpy(out->x, x3, sizeof x3);
    std::memcpy(out->y, y3, sizeof y3);
    std::memcpy(out->z, z3, sizeof z3);
    WipeMemory(t0, sizeof t0);
    WipeMemory(t1, sizeof t1);
    WipeMemory(t2, sizeof t2);
    WipeMemory(t3, sizeof t3);
    WipeMemory(x3, sizeof x3);
    WipeMemory(y3, sizeof y3);
    WipeMemory(z3, sizeof z3);
}

// Works from the top window down: the accumulator is multiplied by 16, then the window's multiple
// is added. Scalar 0x2b gives 2 after its upper digit and 2 * 16 + 11 = 43 after the lower. out is
// written after the last use of point, so the two may be the same.
void EcScalarMultiply(const EcCurve* curve, EcPoint* out, const EcPoint* point, const EcLimb* scalar) {
    const EcModulus* p = &curve->p;
    // Follows the order's length, not the scalar's, and rounds up: 256 bits give 64 windows, 521
    // give 131, the top one holding a single bit.
    const int windows = (curve->n.bits + 3) / 4;
    // table[i] = i * point, table[0] the identity.
    EcPoint table[16];
    std::memset(&table[0], 0, sizeof table[0]);
    std::memcpy(table[0].y, p->one, sizeof table[0].y);
    table[1] = *point;
    // Ascending order is required, as each entry uses earlier ones: table[6] doubles table[3], and
    // table[7] adds point to table[6].
    for (int i = 2; i < 16; i++) {
        if (i % 2 == 0) {
            EcPointDouble(curve, &table[i], &table[i / 2]);
        } else {
            EcPointAdd(curve, &table[i], &table[i - 1], point);
        }
    }
    EcPoint accumulator = table[0];
    EcPoint chosen;
    for (int w = windows - 1; w >= 0; w--) {
        // In the first pass this doubles the identity, which costs time but keeps every window's
        // steps alike.
        for (int d = 0; d < 4; d++) EcPointDouble(curve, &accumulator, &accumulator);
        const int bit = 4 * w;  // a window never straddles two limbs
        // With 64-bit limbs, window 17 starts at bit 68: limb 1, shifted right by 4.
        const EcLimb digit = (scalar[bit / kEcLimbBits] >> (bit % kEcLimbBits)) & 15;
        // Entries are ORed in below, so a leftover from the previous window would corrupt the
        // selection.
        std::memset(&chosen, 0, sizeof chosen);
        for (EcLimb i = 0; i < 16; i++) {
            const EcLimb differ = i ^ digit;
            // For digit 5, i = 5 gives differ 0 and 0 - 1, all ones; i = 4 gives differ 1, whose
            // top bit after the OR is set, and 1 - 1 = 0.
            const EcLimb keep = ((differ | (0 - differ)) >> (kEcLimbBits - 1)) - 1;  // all ones when i == digit
            for (int j = 0; j < p->limbs; j++) {
                chosen.x[j] |= table[i].x[j] & keep;
                chosen.y[j] |= table[i].y[j] & keep;
                chosen.z[j] |= table[i].z[j] & keep;
            }
        }
        // Runs for digit 0 as well: chosen is then the identity, and the sum is the same point.
        EcPointAdd(curve, &accumulator, &accumulator, &chosen);
    }
    *out = accumulator;
    WipeMemory(table, sizeof table);
    WipeMemory(&accumulator, sizeof accumulator);
    WipeMemory(&chosen, sizeof chosen);
}

EcLimb EcPointAffine(const EcCurve* curve, const EcPoint* point, EcLimb* x, EcLimb* y) {
    const EcModulus* p = &curve->p;
    EcResidue inverse, value;
    const EcLimb identity = EcIsZeroMask(p, point->z);
    EcInvert(p, inverse, point->z);  // 0 for the identity, and so are x and y
    // Tests only which outputs the caller asked for, never a coordinate's value.
    if (x != nullptr) {
        // (X R)(Z^-1 R) / R = (X / Z) R; EcFromMont then removes the last R.
        EcMontMultiply(p, value, point->x, inverse);
        EcFromMont(p, x, value);
    }
    if (y != nullptr) {
        EcMontMultiply(p, value, point->y, inverse);
        EcFromMont(p, y, value);
    }
    WipeMemory(inverse, sizeof inverse);
    WipeMemory(value, sizeof value);
    return identity;
}

// The identity has to be caught beforehand through EcPointAffine's mask: its x = y = 0 would be
// written as an ordinary encoding, one that EcDecodePoint refuses because b is not 0.
void EcEncodePoint(const EcCurve* curve, const EcLimb* x, const EcLimb* y, unsigned char* out) {
    out[0] = 0x04;
    EcToBytes(&curve->p, out + 1, curve->fieldBytes, x);
    EcToBytes(&curve->p, out + 1 + curve->fieldBytes, curve->fieldBytes, y);
}

bool EcDecodePoint(const EcCurve* curve, const unsigned char* bytes, int32_t length, EcPoint* point) {
    const EcModulus* p = &curve->p;
    // The null and length tests come before bytes[0] is read. Accepted lengths are 65, 97 and 133.
    if (bytes == nullptr || length != 1 + 2 * curve->fieldBytes || bytes[0] != 0x04) {
        return false;
    }
    EcResidue x, y;
    EcFromBytes(p, x, bytes + 1, curve->fieldBytes);
    EcFromBytes(p, y, bytes + 1 + curve->fieldBytes, curve->fieldBytes);
    // EcToMont would quietly reduce a larger value, so without this test x and x + p could both
    // decode to one point. p itself is refused too.
    if (!EcLessMask(p, x, p->m) || !EcLessMask(p, y, p->m)) {
        return false;
    }
    // y^2 = x^3 - 3x + b, in Montgomery form.
    EcPoint candidate;
    EcToMont(p, candidate.x, x);
    EcToMont(p, candidate.y, y);
    std::memcpy(candidate.z, p->one, sizeof candidate.z);
    EcResidue left, right, term;
    EcMontMultiply(p, left, candidate.y, candidate.y);
    EcMontMultiply(p, right, candidate.x, candidate.x);
    EcMontMultiply(p, right, right, candidate.x);
    EcAdd(p, term, candidate.x, candidate.x);
    EcAdd(p, term, term, candidate.x);
    EcSubtract(p, right, right, term);
    EcAdd(p, right, right, curve->b);
    EcSubtract(p, left, left, right);
    // Residues are fully reduced, so the sides agree only if the difference is zero in every used
    // limb. With cofactor 1, lying on the curve already puts the point in the group of order n.
    if (!EcIsZeroMask(p, left)) {
        return false;
    }
    *point = candidate;
    return true;
}
