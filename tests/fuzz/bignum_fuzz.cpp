// Differential fuzz target for Bignum multiplication, division, modular
// multiplication, exponentiation and inverse, against the simple reference
// of reference_bignum.h.
// Input: a selector byte (operation = value mod 5; bit 7: operands get
// extra zero words at the top, which every operation must accept), then up
// to four numbers, each a big-endian uint16 byte count and that many
// magnitude bytes. Operand sizes are capped per operation so that the
// reference stays fast; the caps still reach the Karatsuba path (above 50
// words) and Montgomery and plain exponentiation with and without the
// normalising shift.
#include <cstring>

#include "pubkey/bignum.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/reference_bignum.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    bool padded;

    // The next number, at most cap bytes of it; optionally with zero words on top.
    Bignum Next(size_t cap) {
        size_t n = 0;
        if (size >= 2) {
            n = (size_t(data[0]) << 8) | data[1];
            data += 2;
            size -= 2;
        } else {
            size = 0;
        }
        if (n > size) n = size;
        const size_t used = n;
        if (n > cap) n = cap;
        Bignum plain = BignumFromBigEndian(data, static_cast<int32_t>(n));
        data += used;
        size -= used;
        if (!padded) return plain;
        Bignum wide = BignumAlloc(static_cast<int32_t>(plain[0]) + 2);
        std::memcpy(wide + 1, plain + 1, sizeof(BignumWord) * plain[0]);
        BignumRelease(plain);
        return wide;
    }
};

// A modulus must have a non-zero top word: drop the padding, refuse zero.
Bignum AsModulus(Bignum m) {
    while (m[0] > 0 && m[m[0]] == 0) --m[0];
    if (m[0] == 0) {
        BignumRelease(m);
        return nullptr;
    }
    return m;
}

void CheckEqual(const BignumWord* x, const Ref& expected) { FUZZ_CHECK(RefFrom(x) == expected); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Reader in = {data + 1, size - 1, (data[0] & 0x80) != 0};
    switch (data[0] % 5) {
    case 0: {  // a * b + c
        Bignum a = in.Next(256), b = in.Next(256), c = in.Next(520);
        const Ref product = RefMultiply(RefFrom(a), RefFrom(b));
        Bignum p = BignumProduct(a, b);
        CheckEqual(p, product);
        Bignum pp = BignumProductPlus(a, b, c);
        CheckEqual(pp, RefAdd(product, RefFrom(c)));
        for (Bignum x : {a, b, c, p, pp}) BignumRelease(x);
        break;
    }
    case 1: {  // a div m, a mod m
        Bignum a = in.Next(520), m = AsModulus(in.Next(256));
        if (m) {
            Ref q, r;
            RefDivide(RefFrom(a), RefFrom(m), &q, &r);
            Bignum rem = BignumRemainder(a, m);
            FUZZ_CHECK(rem[0] == m[0]);  // not trimmed
            CheckEqual(rem, r);
            Bignum quotient = BignumAlloc(static_cast<int32_t>(a[0]));
            Bignum rest = BignumAlloc(static_cast<int32_t>(m[0]));
            BignumDivide(a, m, rest, quotient);
            CheckEqual(quotient, q);
            CheckEqual(rest, r);
            for (Bignum x : {rem, quotient, rest, m}) BignumRelease(x);
        }
        BignumRelease(a);
        break;
    }
    case 2: {  // a * b mod m
        Bignum a = in.Next(256), b = in.Next(256), m = AsModulus(in.Next(256));
        if (m) {
            Bignum r = BignumMulMod(a, b, m);
            CheckEqual(r, RefMod(RefMultiply(RefFrom(a), RefFrom(b)), RefFrom(m)));
            BignumRelease(r);
            BignumRelease(m);
        }
        BignumRelease(a);
        BignumRelease(b);
        break;
    }
    case 3: {  // base ^ e mod m
        Bignum base = in.Next(256), m = AsModulus(in.Next(256));
        if (m) {
            // The reference costs (exponent bits) x (modulus words)^2.
            Bignum e = in.Next(m[0] <= 8 ? 8 : m[0] <= 24 ? 3 : 1);
            Bignum r = BignumPowMod(base, e, m);
            const Ref expected = RefPowMod(RefFrom(base), RefFrom(e), RefFrom(m));
            CheckEqual(r, expected);
            BignumRelease(r);
            if (m[1] & 1) {  // odd moduli: the constant-time method gives the same number
                r = BignumPowModSecret(base, e, m);
                CheckEqual(r, expected);
                BignumRelease(r);
            }
            r = BignumRemainderSecret(base, m);
            CheckEqual(r, RefMod(RefFrom(base), RefFrom(m)));
            BignumRelease(r);
            BignumRelease(e);
            BignumRelease(m);
        }
        BignumRelease(base);
        break;
    }
    case 4: {  // x^-1 mod m
        Bignum x = in.Next(64), m = AsModulus(in.Next(64));
        if (m) {
            const Ref rx = RefFrom(x), rm = RefFrom(m);
            Bignum y = BignumInverseMod(x, m);
            if (y) {
                const Ref ry = RefFrom(y);
                FUZZ_CHECK(RefMod(RefMultiply(rx, ry), rm) == RefMod(Ref{1}, rm));
                // Below m; x = 1 gives 1 at once, and modulo 1 the Euclid
                // steps end on 1 as well (1 = 0 mod 1).
                FUZZ_CHECK(RefCompare(ry, rm) < 0 || rx == Ref{1} || (rm == Ref{1} && ry == Ref{1}));
                BignumRelease(y);
            } else if (rm != Ref{1}) {
                FUZZ_CHECK(rx.empty() || RefGcd(rm, rx) != Ref{1});
            }
            BignumRelease(m);
        }
        BignumRelease(x);
        break;
    }
    }
    return 0;
}
