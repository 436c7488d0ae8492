// A deliberately simple unsigned multiprecision reference for the
// differential Bignum fuzz target: 32-bit words, least significant first,
// no leading zero words; schoolbook products and bit-by-bit division.
// Slow, short and obviously right.
#ifndef KEYFERRY_TESTS_FUZZ_REFERENCE_BIGNUM_H
#define KEYFERRY_TESTS_FUZZ_REFERENCE_BIGNUM_H

#include <cstdint>
#include <vector>

#include "pubkey/bignum.h"

using Ref = std::vector<uint32_t>;

inline void RefTrim(Ref* x) {
    while (!x->empty() && x->back() == 0) x->pop_back();
}

inline Ref RefFrom(const BignumWord* x) {
    Ref r(x + 1, x + 1 + x[0]);
    RefTrim(&r);
    return r;
}

inline Ref RefFromBytes(const unsigned char* bytes, size_t n) {  // big-endian
    Ref r((n + 3) / 4, 0);
    for (size_t k = 0; k < n; ++k) {
        const size_t i = n - 1 - k;  // value byte index
        r[i / 4] |= uint32_t(bytes[k]) << (8 * (i % 4));
    }
    RefTrim(&r);
    return r;
}

inline int RefCompare(const Ref& a, const Ref& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

inline Ref RefAdd(const Ref& a, const Ref& b) {
    Ref r(a.size() > b.size() ? a.size() + 1 : b.size() + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        carry += uint64_t(i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        r[i] = uint32_t(carry);
        carry >>= 32;
    }
    RefTrim(&r);
    return r;
}

inline Ref RefMultiply(const Ref& a, const Ref& b) {
    Ref r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            carry += uint64_t(a[i]) * b[j] + r[i + j];
            r[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        r[i + b.size()] = uint32_t(carry);
    }
    RefTrim(&r);
    return r;
}

inline size_t RefBits(const Ref& x) {
    if (x.empty()) return 0;
    size_t bits = 32 * x.size();
    for (uint32_t top = x.back(); !(top & 0x80000000u); top <<= 1) --bits;
    return bits;
}

inline bool RefBit(const Ref& x, size_t i) { return i / 32 < x.size() && (x[i / 32] >> (i % 32)) & 1; }

// a = q * m + r with r < m; m non-zero. Shift-and-subtract, one bit of a at
// a time, on a remainder of m's width plus one word.
inline void RefDivide(const Ref& a, const Ref& m, Ref* q, Ref* r) {
    Ref quotient(a.size(), 0), rest(m.size() + 1, 0);
    for (size_t i = RefBits(a); i-- > 0;) {
        uint32_t carry = RefBit(a, i);
        for (uint32_t& w : rest) {  // rest = 2 * rest + bit
            const uint32_t top = w >> 31;
            w = (w << 1) | carry;
            carry = top;
        }
        bool geq = rest.back() != 0;  // rest >= m, m as wide as rest minus the top word
        if (!geq) {
            geq = true;
            for (size_t k = m.size(); k-- > 0;) {
                if (rest[k] != m[k]) {
                    geq = rest[k] > m[k];
                    break;
                }
            }
        }
        if (geq) {
            int64_t borrow = 0;
            for (size_t k = 0; k < rest.size(); ++k) {
                const int64_t d = int64_t(rest[k]) - (k < m.size() ? m[k] : 0) - borrow;
                borrow = d < 0;
                rest[k] = uint32_t(d);
            }
            quotient[i / 32] |= 1u << (i % 32);
        }
    }
    RefTrim(&quotient);
    RefTrim(&rest);
    if (q) *q = quotient;
    if (r) *r = rest;
}

inline Ref RefMod(const Ref& a, const Ref& m) {
    Ref r;
    RefDivide(a, m, nullptr, &r);
    return r;
}

inline Ref RefPowMod(const Ref& base, const Ref& e, const Ref& m) {
    Ref result = RefMod(Ref{1}, m);
    const Ref b = RefMod(base, m);
    for (size_t i = RefBits(e); i-- > 0;) {
        result = RefMod(RefMultiply(result, result), m);
        if (RefBit(e, i)) result = RefMod(RefMultiply(result, b), m);
    }
    return result;
}

inline Ref RefGcd(Ref a, Ref b) {
    while (!b.empty()) {
        Ref t = RefMod(a, b);
        a = b;
        b = t;
    }
    return a;
}

#endif
