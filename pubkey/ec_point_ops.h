// The complete point formulas of ec_curve.h for a limb count fixed at
// compile time (internal to pubkey/), on ec_field_ops.h's arithmetic: no
// branch, no index by a coordinate, temporaries left for the caller's
// EcWipeStack.
#ifndef KEYFERRY_PUBKEY_EC_POINT_OPS_H
#define KEYFERRY_PUBKEY_EC_POINT_OPS_H

#include <cstring>

#include "pubkey/ec_curve.h"
#include "pubkey/ec_field_ops.h"

namespace ec_ops {

template <int N>
inline void PointAdd(const EcCurve* curve, EcPoint* out, const EcPoint* a, const EcPoint* b) {
    // Algorithm 4 of Renes, Costello and Batina: 12 multiplications, 2 by b.
    // Every value is a reduced residue, so no step needs a bound of its own.
    const EcModulus* p = &curve->p;
    EcLimb t0[N], t1[N], t2[N], t3[N], t4[N], x3[N], y3[N], z3[N];
    ec_ops::MontMultiply<N>(p, t0, a->x, b->x);
    ec_ops::MontMultiply<N>(p, t1, a->y, b->y);
    ec_ops::MontMultiply<N>(p, t2, a->z, b->z);
    ec_ops::Add<N>(p, t3, a->x, a->y);
    ec_ops::Add<N>(p, t4, b->x, b->y);
    ec_ops::MontMultiply<N>(p, t3, t3, t4);
    ec_ops::Add<N>(p, t4, t0, t1);
    ec_ops::Subtract<N>(p, t3, t3, t4);
    ec_ops::Add<N>(p, t4, a->y, a->z);
    ec_ops::Add<N>(p, x3, b->y, b->z);
    ec_ops::MontMultiply<N>(p, t4, t4, x3);
    ec_ops::Add<N>(p, x3, t1, t2);
    ec_ops::Subtract<N>(p, t4, t4, x3);
    ec_ops::Add<N>(p, x3, a->x, a->z);
    ec_ops::Add<N>(p, y3, b->x, b->z);
    ec_ops::MontMultiply<N>(p, x3, x3, y3);
    ec_ops::Add<N>(p, y3, t0, t2);
    ec_ops::Subtract<N>(p, y3, x3, y3);
    ec_ops::MontMultiply<N>(p, z3, curve->b, t2);
    ec_ops::Subtract<N>(p, x3, y3, z3);
    ec_ops::Add<N>(p, z3, x3, x3);
    ec_ops::Add<N>(p, x3, x3, z3);
    ec_ops::Subtract<N>(p, z3, t1, x3);
    ec_ops::Add<N>(p, x3, t1, x3);
    ec_ops::MontMultiply<N>(p, y3, curve->b, y3);
    ec_ops::Add<N>(p, t1, t2, t2);
    ec_ops::Add<N>(p, t2, t1, t2);
    ec_ops::Subtract<N>(p, y3, y3, t2);
    ec_ops::Subtract<N>(p, y3, y3, t0);
    ec_ops::Add<N>(p, t1, y3, y3);
    ec_ops::Add<N>(p, y3, t1, y3);
    ec_ops::Add<N>(p, t1, t0, t0);
    ec_ops::Add<N>(p, t0, t1, t0);
    ec_ops::Subtract<N>(p, t0, t0, t2);
    ec_ops::MontMultiply<N>(p, t1, t4, y3);
    ec_ops::MontMultiply<N>(p, t2, t0, y3);
    ec_ops::MontMultiply<N>(p, y3, x3, z3);
    ec_ops::Add<N>(p, y3, y3, t2);
    ec_ops::MontMultiply<N>(p, x3, x3, t3);
    ec_ops::Subtract<N>(p, x3, x3, t1);
    ec_ops::MontMultiply<N>(p, z3, t4, z3);
    ec_ops::MontMultiply<N>(p, t1, t3, t0);
    ec_ops::Add<N>(p, z3, z3, t1);
    std::memcpy(out->x, x3, sizeof x3);  // out may alias an input: written last
    std::memcpy(out->y, y3, sizeof y3);
    std::memcpy(out->z, z3, sizeof z3);
}

template <int N>
inline void PointDouble(const EcCurve* curve, EcPoint* out, const EcPoint* a) {
    // Algorithm 6 of Renes, Costello and Batina: 8 multiplications and 3
    // squarings, 2 by b.
    const EcModulus* p = &curve->p;
    EcLimb t0[N], t1[N], t2[N], t3[N], x3[N], y3[N], z3[N];
    ec_ops::MontSquare<N>(p, t0, a->x);
    ec_ops::MontSquare<N>(p, t1, a->y);
    ec_ops::MontSquare<N>(p, t2, a->z);
    ec_ops::MontMultiply<N>(p, t3, a->x, a->y);
    ec_ops::Add<N>(p, t3, t3, t3);
    ec_ops::MontMultiply<N>(p, z3, a->x, a->z);
    ec_ops::Add<N>(p, z3, z3, z3);
    ec_ops::MontMultiply<N>(p, y3, curve->b, t2);
    ec_ops::Subtract<N>(p, y3, y3, z3);
    ec_ops::Add<N>(p, x3, y3, y3);
    ec_ops::Add<N>(p, y3, x3, y3);
    ec_ops::Subtract<N>(p, x3, t1, y3);
    ec_ops::Add<N>(p, y3, t1, y3);
    ec_ops::MontMultiply<N>(p, y3, x3, y3);
    ec_ops::MontMultiply<N>(p, x3, x3, t3);
    ec_ops::Add<N>(p, t3, t2, t2);
    ec_ops::Add<N>(p, t2, t2, t3);
    ec_ops::MontMultiply<N>(p, z3, curve->b, z3);
    ec_ops::Subtract<N>(p, z3, z3, t2);
    ec_ops::Subtract<N>(p, z3, z3, t0);
    ec_ops::Add<N>(p, t3, z3, z3);
    ec_ops::Add<N>(p, z3, z3, t3);
    ec_ops::Add<N>(p, t3, t0, t0);
    ec_ops::Add<N>(p, t0, t3, t0);
    ec_ops::Subtract<N>(p, t0, t0, t2);
    ec_ops::MontMultiply<N>(p, t0, t0, z3);
    ec_ops::Add<N>(p, y3, y3, t0);
    ec_ops::MontMultiply<N>(p, t0, a->y, a->z);
    ec_ops::Add<N>(p, t0, t0, t0);
    ec_ops::MontMultiply<N>(p, z3, t0, z3);
    ec_ops::Subtract<N>(p, x3, x3, z3);
    ec_ops::MontMultiply<N>(p, z3, t0, t1);
    ec_ops::Add<N>(p, z3, z3, z3);
    ec_ops::Add<N>(p, z3, z3, z3);
    std::memcpy(out->x, x3, sizeof x3);  // out may alias an input: written last
    std::memcpy(out->y, y3, sizeof y3);
    std::memcpy(out->z, z3, sizeof z3);
}

// out = the entry of table (count entries of 3 N limbs: x, y, z) at
// index, read by mask: every entry is read whatever the index.
template <int N>
inline void SelectPoint(EcPoint* out, const EcLimb* table, int count, EcLimb index) {
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < count; i++) {
        const EcLimb differ = static_cast<EcLimb>(i) ^ index;
        const EcLimb keep = ((differ | (0 - differ)) >> (kEcLimbBits - 1)) - 1;  // all ones when i == index
        const EcLimb* entry = table + 3 * N * i;
        EC_UNROLL
        for (int j = 0; j < N; j++) {
            out->x[j] |= entry[j] & keep;
            out->y[j] |= entry[N + j] & keep;
            out->z[j] |= entry[2 * N + j] & keep;
        }
    }
}

// Stores point's coordinates as one table entry (3 N limbs).
template <int N>
inline void StorePoint(EcLimb* entry, const EcPoint* point) {
    std::memcpy(entry, point->x, N * sizeof(EcLimb));
    std::memcpy(entry + N, point->y, N * sizeof(EcLimb));
    std::memcpy(entry + 2 * N, point->z, N * sizeof(EcLimb));
}

}  // namespace ec_ops

#endif
