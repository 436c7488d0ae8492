// Long division by a normalised modulus (Knuth's algorithm D): one quotient
// digit per step, estimated from two words of the running remainder and
// refined with the modulus's second word, so it is at most one too large.
#include "pubkey/words.h"

namespace {

// q += value * 2^shift, with carries stopping at word Lq.
void AddShifted(Bignum q, BignumWord value, int32_t shift) {
    const int32_t lq = static_cast<int32_t>(q[0]);
    uint64_t t = static_cast<uint64_t>(value) << (shift % 32);  // < 2^63
    for (int32_t i = 1 + shift / 32; t != 0 && i <= lq; ++i) {
        t += q[i];  // < 2^64
        q[i] = static_cast<BignumWord>(t);
        t >>= 32;
    }
}

}  // namespace

void WordsReduce(BignumWord* a, int32_t alen, const BignumWord* m, int32_t mlen, Bignum q,
                 int32_t qshift) {
    const BignumWord m0 = m[0];
    const BignumWord m1 = mlen > 1 ? m[1] : 0;
    for (int32_t i = 0; i <= alen - mlen; ++i) {
        BignumWord h = 0;
        if (i > 0) {
            h = a[i - 1];
            a[i - 1] = 0;
        }
        const BignumWord next = i + 1 < alen ? a[i + 1] : 0;

        BignumWord qd;
        if (h >= m0) {
            // The remainder so far is below m 2^32, so h = m0 here and the
            // true digit is 2^32 - 1 or 2^32 - 2.
            qd = 0xffffffffu;
        } else {
            const uint64_t top = (static_cast<uint64_t>(h) << 32) | a[i];
            uint64_t q64 = top / m0;  // < 2^32 because h < m0
            uint64_t r = top % m0;
            qd = static_cast<BignumWord>(q64);
            if (static_cast<uint64_t>(m1) * qd > ((r << 32) | next)) {
                --qd;
                r += m0;  // r < 2^33 now
                if (r < 0x100000000ull && static_cast<uint64_t>(m1) * qd > ((r << 32) | next)) {
                    --qd;
                }
            }
        }

        // a[i .. i+mlen-1] -= qd * m; c ends as the borrow out of the window.
        BignumWord c = 0;
        for (int32_t k = mlen - 1; k >= 0; --k) {
            uint64_t t = static_cast<uint64_t>(qd) * m[k] + c;  // < 2^64 - 2^32 + 1
            BignumWord low = static_cast<BignumWord>(t);
            c = static_cast<BignumWord>(t >> 32);
            if (low > a[i + k]) ++c;  // c <= 2^32 - 1: the high half was <= 2^32 - 2
            a[i + k] -= low;
        }
        if (c != h) {
            // qd was one too large: the window went negative by less than m.
            WordsAdd(a + i, a + i, m, mlen);
            --qd;
        }
        if (q && qd != 0) AddShifted(q, qd, qshift + 32 * (alen - mlen - i));
    }
}
