// Multiples of the generator by a comb of fixed 4-bit windows: window w of
// the scalar selects one of 16 precomputed points j 16^w G, so k G is one
// complete addition per window and no doubling. The tables are public
// (built once per curve on first use, thread-safe); which entry a window
// takes is decided by mask over all 16.
#include <cstring>

#include "pubkey/ec_curve.h"
#include "pubkey/ec_field_ops.h"
#include "pubkey/ec_point_ops.h"
#include "framework/base/memory.h"

namespace {

// Windows of the orders: 256, 384 and 521 bits.
template <int N>
constexpr int kWindows = N == kEcLimbs256 ? 64 : N == kEcLimbs384 ? 96 : 131;

template <int N>
bool BuildTable(const EcCurve* curve, EcLimb* table) {
    EcPoint base = curve->g;  // 16^w G
    EcPoint multiple;
    for (int w = 0; w < kWindows<N>; w++) {
        EcLimb* window = table + w * 16 * 3 * N;
        std::memset(&multiple, 0, sizeof multiple);
        std::memcpy(multiple.y, curve->p.one, sizeof multiple.y);
        ec_ops::StorePoint<N>(window, &multiple);
        for (int j = 1; j < 16; j++) {
            ec_ops::PointAdd<N>(curve, &multiple, &multiple, &base);
            ec_ops::StorePoint<N>(window + 3 * N * j, &multiple);
        }
        for (int d = 0; d < 4; d++) ec_ops::PointDouble<N>(curve, &base, &base);
    }
    return true;
}

// The curve's table (the one curve with N limbs).
template <int N>
const EcLimb* BaseTable(const EcCurve* curve) {
    static EcLimb table[kWindows<N> * 16 * 3 * N];
    static const bool built = BuildTable<N>(curve, table);
    (void)built;
    return table;
}

template <int N>
void BaseMultiply(const EcCurve* curve, EcPoint* out, const EcLimb* scalar) {
    const EcLimb* table = BaseTable<N>(curve);
    EcPoint accumulator, chosen;
    std::memset(&accumulator, 0, sizeof accumulator);
    std::memcpy(accumulator.y, curve->p.one, sizeof accumulator.y);
    for (int w = 0; w < kWindows<N>; w++) {
        const int bit = 4 * w;  // a window never straddles two limbs
        const EcLimb digit = (scalar[bit / kEcLimbBits] >> (bit % kEcLimbBits)) & 15;
        ec_ops::SelectPoint<N>(&chosen, table + w * 16 * 3 * N, 16, digit);
        ec_ops::PointAdd<N>(curve, &accumulator, &accumulator, &chosen);
    }
    *out = accumulator;
    WipeMemory(&accumulator, sizeof accumulator);
    WipeMemory(&chosen, sizeof chosen);
}

}  // namespace

void EcBaseMultiply(const EcCurve* curve, EcPoint* out, const EcLimb* scalar) {
    EC_WITH_LIMBS(curve->p.limbs, BaseMultiply<N>(curve, out, scalar));
    EcWipeStack();
}
