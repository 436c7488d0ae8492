// 64-bit Montgomery arithmetic: schoolbook rows on unsigned __int128,
// reduction a limb at a time, every choice a mask. The common lengths (the
// halves of RSA-2048, -3072 and -4096, DSA's p) are compiled at a fixed L,
// so that the compiler unrolls the rows; others run at the length given.
#include "pubkey/montgomery_limbs.h"

#if defined(KEYFERRY_MONTGOMERY_LIMBS)

#include "framework/memory.h"

namespace {

typedef unsigned __int128 Wide;

// Hides x from the optimiser, so that a mask stays a mask.
inline MontgomeryLimb Opaque(MontgomeryLimb x) {
    __asm__("" : "+r"(x));
    return x;
}

// The length: fixed at compile time when kFixed > 0, else the one given.
template <int kFixed>
inline int32_t Count(const MontgomeryLimbs* m) {
    return kFixed > 0 ? kFixed : m->count;
}

// t (2L limbs) = a b.
template <int kFixed>
inline void Product(MontgomeryLimb* t, const MontgomeryLimb* a, const MontgomeryLimb* b, int32_t len) {
    const int32_t l = kFixed > 0 ? kFixed : len;
    MontgomeryLimb carry = 0;
    for (int32_t j = 0; j < l; ++j) {
        const Wide p = static_cast<Wide>(a[0]) * b[j] + carry;
        t[j] = static_cast<MontgomeryLimb>(p);
        carry = static_cast<MontgomeryLimb>(p >> 64);
    }
    t[l] = carry;
    for (int32_t i = 1; i < l; ++i) {
        const MontgomeryLimb ai = a[i];
        carry = 0;
        for (int32_t j = 0; j < l; ++j) {
            const Wide p = static_cast<Wide>(ai) * b[j] + t[i + j] + carry;
            t[i + j] = static_cast<MontgomeryLimb>(p);
            carry = static_cast<MontgomeryLimb>(p >> 64);
        }
        t[i + l] = carry;
    }
}

// t (2L limbs) = a^2: the cross products a[i] a[j] (i < j) once, doubled,
// then the squares of the limbs.
template <int kFixed>
inline void Square(MontgomeryLimb* t, const MontgomeryLimb* a, int32_t len) {
    const int32_t l = kFixed > 0 ? kFixed : len;
    t[0] = 0;
    t[2 * l - 1] = 0;
    MontgomeryLimb carry = 0;
    for (int32_t j = 1; j < l; ++j) {
        const Wide p = static_cast<Wide>(a[0]) * a[j] + carry;
        t[j] = static_cast<MontgomeryLimb>(p);
        carry = static_cast<MontgomeryLimb>(p >> 64);
    }
    t[l] = carry;
    for (int32_t i = 1; i + 1 < l; ++i) {
        const MontgomeryLimb ai = a[i];
        carry = 0;
        for (int32_t j = i + 1; j < l; ++j) {
            const Wide p = static_cast<Wide>(ai) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<MontgomeryLimb>(p);
            carry = static_cast<MontgomeryLimb>(p >> 64);
        }
        t[i + l] = carry;
    }
    // 2 t + the squares, from the least significant end; the square fits
    // 2L limbs, so nothing is left over at the top.
    MontgomeryLimb shiftIn = 0;
    MontgomeryLimb add = 0;  // carry of the addition, 0 or 1
    for (int32_t i = 0; i < l; ++i) {
        const Wide sq = static_cast<Wide>(a[i]) * a[i];
        const MontgomeryLimb lo = t[2 * i];
        const MontgomeryLimb hi = t[2 * i + 1];
        const MontgomeryLimb dlo = (lo << 1) | shiftIn;
        const MontgomeryLimb dhi = (hi << 1) | (lo >> 63);
        shiftIn = hi >> 63;
        Wide s = static_cast<Wide>(dlo) + static_cast<MontgomeryLimb>(sq) + add;
        t[2 * i] = static_cast<MontgomeryLimb>(s);
        s = (s >> 64) + dhi + static_cast<MontgomeryLimb>(sq >> 64);
        t[2 * i + 1] = static_cast<MontgomeryLimb>(s);
        add = static_cast<MontgomeryLimb>(s >> 64);
    }
}

// out = t R^-1 mod n for t (2L limbs) < n R; t is clobbered. Each row adds
// u n with u chosen to clear t's lowest remaining limb; then one
// subtraction of n, taken by mask.
template <int kFixed>
inline void Reduce(const MontgomeryLimbs* m, MontgomeryLimb* out, MontgomeryLimb* t) {
    const int32_t l = Count<kFixed>(m);
    const MontgomeryLimb* n = m->n;
    const MontgomeryLimb n0 = m->n0;
    MontgomeryLimb over = 0;  // carry out of the top limb, 0 or 1
    for (int32_t i = 0; i < l; ++i) {
        const MontgomeryLimb u = t[i] * n0;
        MontgomeryLimb carry = 0;
        for (int32_t j = 0; j < l; ++j) {
            const Wide p = static_cast<Wide>(u) * n[j] + t[i + j] + carry;
            t[i + j] = static_cast<MontgomeryLimb>(p);
            carry = static_cast<MontgomeryLimb>(p >> 64);
        }
        const Wide s = static_cast<Wide>(t[i + l]) + carry + over;
        t[i + l] = static_cast<MontgomeryLimb>(s);
        over = static_cast<MontgomeryLimb>(s >> 64);
    }
    // The quotient is below 2n: subtract n when over is set or t >= n.
    const MontgomeryLimb* high = t + l;
    MontgomeryLimb borrow = 0;
    for (int32_t j = 0; j < l; ++j) {
        const Wide d = static_cast<Wide>(high[j]) - n[j] - borrow;
        t[j] = static_cast<MontgomeryLimb>(d);  // the spent low half
        borrow = static_cast<MontgomeryLimb>(d >> 64) & 1u;
    }
    const MontgomeryLimb take = Opaque(0u - (over | (borrow ^ 1u)));
    for (int32_t j = 0; j < l; ++j) out[j] = (t[j] & take) | (high[j] & ~take);
}

template <int kFixed>
inline void Multiply(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b) {
    MontgomeryLimb* t = m->work;
    if (a == b) {
        Square<kFixed>(t, a, m->count);
    } else {
        Product<kFixed>(t, a, b, m->count);
    }
    Reduce<kFixed>(m, out, t);
}

// Exponent bits pos .. pos + bits - 1 of e (bits <= 24); bits beyond Le
// read as 0. The positions are public; only the value is secret.
MontgomeryLimb ExponentDigit(const BignumWord* e, int32_t pos, int bits) {
    const int32_t word = pos / 32 + 1;
    const int shift = pos % 32;
    const int32_t le = static_cast<int32_t>(e[0]);
    uint64_t pair = word <= le ? e[word] : 0;
    pair |= static_cast<uint64_t>(word + 1 <= le ? e[word + 1] : 0) << 32;
    return (pair >> shift) & ((1u << bits) - 1u);
}

template <int kFixed>
void PowSecret(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
               const BignumWord* e, int window) {
    const int32_t l = Count<kFixed>(m);
    const int32_t exponentWords = static_cast<int32_t>(e[0]);
    const int entries = 1 << window;
    // Entry i = a^i in form, L limbs each; then L more for the entry taken.
    const int32_t tableLimbs = (entries + 1) * l;
    MontgomeryLimb* table = LimbsAlloc(tableLimbs);
    MontgomeryLimb* taken = table + entries * l;
    for (int32_t j = 0; j < l; ++j) {
        table[j] = one[j];
        table[l + j] = a[j];
    }
    for (int i = 2; i < entries; ++i) {
        MontgomeryLimb* entry = table + i * l;
        if (i % 2 == 0) {
            const MontgomeryLimb* half = table + (i / 2) * l;
            Multiply<kFixed>(m, entry, half, half);
        } else {
            Multiply<kFixed>(m, entry, entry - l, table + l);
        }
    }

    const int32_t bits = 32 * exponentWords;
    const int32_t windows = (bits + window - 1) / window;
    for (int32_t j = 0; j < l; ++j) out[j] = one[j];  // e of no words: 1
    for (int32_t w = windows - 1; w >= 0; --w) {
        const MontgomeryLimb digit = ExponentDigit(e, w * window, window);
        for (int32_t j = 0; j < l; ++j) taken[j] = 0;
        for (int i = 0; i < entries; ++i) {
            // All ones when i = digit: (x | -x) has its top bit set exactly
            // when x != 0.
            const MontgomeryLimb x = static_cast<MontgomeryLimb>(i) ^ digit;
            const MontgomeryLimb take = Opaque(((x | (0u - x)) >> 63) - 1u);
            const MontgomeryLimb* entry = table + i * l;
            for (int32_t j = 0; j < l; ++j) taken[j] |= entry[j] & take;
        }
        if (w == windows - 1) {  // the first window: nothing to square yet
            for (int32_t j = 0; j < l; ++j) out[j] = taken[j];
            continue;
        }
        for (int s = 0; s < window; ++s) Multiply<kFixed>(m, out, out, out);
        Multiply<kFixed>(m, out, out, taken);
    }
    LimbsRelease(table, tableLimbs);
}

template <int kFixed>
void PowPublic(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
               const BignumWord* e) {
    const int32_t l = Count<kFixed>(m);
    MontgomeryLimb* base = LimbsAlloc(l);  // a may alias out
    for (int32_t j = 0; j < l; ++j) {
        base[j] = a[j];
        out[j] = one[j];
    }
    for (int32_t bit = BignumBitLength(e) - 1; bit >= 0; --bit) {
        Multiply<kFixed>(m, out, out, out);
        if (e[bit / 32 + 1] >> (bit % 32) & 1) Multiply<kFixed>(m, out, out, base);
    }
    LimbsRelease(base, l);
}

}  // namespace

int32_t MontgomeryLimbsWork(int32_t count) { return 2 * count; }

MontgomeryLimb* LimbsAlloc(int32_t count) {
    const uint32_t n = static_cast<uint32_t>(count > 0 ? count : 1);
    MontgomeryLimb* p = AllocArrayOf<MontgomeryLimb>(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = 0;
    return p;
}

void LimbsRelease(MontgomeryLimb* limbs, int32_t count) {
    if (limbs == nullptr) return;
    WipeMemory(limbs, static_cast<size_t>(count > 0 ? count : 1) * sizeof(MontgomeryLimb));
    FreeMemory(limbs);
}

void LimbsFromWords(MontgomeryLimb* limbs, const BignumWord* words, int32_t len) {
    const int32_t count = (len + 1) / 2;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t low = len - 1 - 2 * k;  // index of the less significant word
        const MontgomeryLimb hi = low >= 1 ? words[low - 1] : 0;
        limbs[k] = (hi << 32) | words[low];
    }
}

void LimbsToWords(BignumWord* words, const MontgomeryLimb* limbs, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const int32_t weight = len - 1 - i;  // word weight, 0 least significant
        words[i] = static_cast<BignumWord>(limbs[weight / 2] >> (32 * (weight % 2)));
    }
}

void MontgomeryLimbsInit(MontgomeryLimbs* m, const BignumWord* n, int32_t len) {
    const int32_t count = (len + 1) / 2;
    m->count = count;
    m->n = LimbsAlloc(count);
    m->work = LimbsAlloc(MontgomeryLimbsWork(count));
    LimbsFromWords(m->n, n, len);
    // An odd n0 is its own inverse modulo 8; each step of y (2 - n0 y)
    // doubles the bits that are right: 3, 6, 12, 24, 48, 96 >= 64.
    const MontgomeryLimb n0 = m->n[0];
    MontgomeryLimb y = n0;
    for (int i = 0; i < 5; ++i) y *= 2 - n0 * y;
    m->n0 = 0 - y;
}

void MontgomeryLimbsRelease(MontgomeryLimbs* m) {
    LimbsRelease(m->work, MontgomeryLimbsWork(m->count));
    LimbsRelease(m->n, m->count);
    m->work = m->n = nullptr;
    m->n0 = 0;
}

void LimbsMultiply(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* b) {
    switch (m->count) {
        case 16: return Multiply<16>(m, out, a, b);
        case 32: return Multiply<32>(m, out, a, b);
        default: return Multiply<0>(m, out, a, b);
    }
}

void LimbsPowSecret(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e, int window) {
    switch (m->count) {
        case 16: return PowSecret<16>(m, out, a, one, e, window);
        case 24: return PowSecret<24>(m, out, a, one, e, window);
        case 32: return PowSecret<32>(m, out, a, one, e, window);
        default: return PowSecret<0>(m, out, a, one, e, window);
    }
}

void LimbsPowPublic(MontgomeryLimbs* m, MontgomeryLimb* out, const MontgomeryLimb* a, const MontgomeryLimb* one,
                    const BignumWord* e) {
    switch (m->count) {
        case 16: return PowPublic<16>(m, out, a, one, e);
        case 32: return PowPublic<32>(m, out, a, one, e);
        default: return PowPublic<0>(m, out, a, one, e);
    }
}

#endif
