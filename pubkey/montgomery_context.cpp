// Montgomery arithmetic without branches or addresses on values: every
// choice between two results is a mask over both.
#include "pubkey/montgomery_context.h"

#include "framework/base/memory.h"
#include "pubkey/bignum_form.h"
#include "pubkey/bignum_words.h"
#include "pubkey/words.h"

namespace {

// Hides x from the optimiser, so that a mask stays a mask and is not turned
// back into a branch.
inline BignumWord Opaque(BignumWord x) {
#if defined(__GNUC__)
    __asm__("" : "+r"(x));
#endif
    return x;
}

#if !defined(KEYFERRY_MONTGOMERY_LIMBS)
// All ones when x = 0, else 0 (the 32-bit exponentiation's table reads).
inline BignumWord ZeroMask(BignumWord x) {
    // (x | -x) has its top bit set exactly when x != 0.
    return Opaque(((x | (0u - x)) >> 31) - 1u);
}
#endif

// out = take ? a : b, take all ones or zero.
void Select(BignumWord* out, const BignumWord* a, const BignumWord* b, BignumWord take, int32_t len) {
    for (int32_t i = 0; i < len; ++i) out[i] = (a[i] & take) | (b[i] & ~take);
}

// diff = a - b over len words; returns 1 when there was no borrow (a >= b).
BignumWord SubtractWithCarry(BignumWord* diff, const BignumWord* a, const BignumWord* b, int32_t len) {
    uint64_t chain = 1;  // a + not(b) + 1
    for (int32_t i = len - 1; i >= 0; --i) {
        chain += static_cast<uint64_t>(a[i]) + static_cast<BignumWord>(~b[i]);
        diff[i] = static_cast<BignumWord>(chain);
        chain >>= 32;
    }
    return static_cast<BignumWord>(chain);
}

// v = 2 v mod n for v < n; t is len words of room.
void DoubleModulo(BignumWord* v, const BignumWord* n, BignumWord* t, int32_t len) {
    const BignumWord out = v[0] >> 31;
    for (int32_t i = 0; i + 1 < len; ++i) v[i] = (v[i] << 1) | (v[i + 1] >> 31);
    v[len - 1] <<= 1;
    const BignumWord atLeastN = SubtractWithCarry(t, v, n, len);
    // 2v < 2n: one subtraction when 2v >= n, whether or not it passed 2^(32 len).
    Select(v, t, v, Opaque(0u - (out | atLeastN)), len);
}

void LowHalfOut(const MontgomeryContext* c, BignumWord* out) {
    for (int32_t i = 0; i < c->len; ++i) out[i] = c->product[c->len + i];
}

}  // namespace

void MontgomeryContextInit(MontgomeryContext* c, const BignumWord* m) {
    const int32_t len = BignumLength(m);
    c->len = len;
    c->n = WordsAlloc(len);
    c->mninv = WordsAlloc(len);
    c->rr = WordsAlloc(len);
    c->one = WordsAlloc(len);
    c->product = WordsAlloc(2 * len);
    c->scratch = WordsAlloc(MontgomeryScratchWords(len));
#if !defined(KEYFERRY_MONTGOMERY_LIMBS) && defined(KEYFERRY_MONTGOMERY_SSE2)
    c->vector = nullptr;
#endif
    if (len == 0) return;
    WordsFromBignum(c->n, len, m);
    MontgomeryNegInverse(c->mninv, c->n, len, c->scratch);

    // 2^(32 len + len) mod n by doubling; then each Montgomery squaring
    // takes 2^(32 len + d) to 2^(32 len + 2d): five of them reach
    // 2^(32 len + 32 len) = R^2. The doubling starts at 2^(32 (len - 1)),
    // below n since n's top word is not zero (at 1 for one word): 32 + len
    // doublings.
#if defined(KEYFERRY_MONTGOMERY_LIMBS)
    // First: MontgomeryMultiply takes the limbs for an even len.
    MontgomeryLimbsInit(&c->limbs, c->n, len);
    const int32_t count = c->limbs.count;
    c->limbX = LimbsAlloc(count);
    c->limbY = LimbsAlloc(count);
#endif
    BignumWord* v = c->rr;
    v[0] = 1;  // 2^(32 (len - 1)); for len = 1 that is 1
    const int32_t start = 32 * (len - 1);
    for (int32_t i = start; i < 33 * len; ++i) DoubleModulo(v, c->n, c->one, len);
    for (int i = 0; i < 5; ++i) MontgomeryMultiply(c, v, v, v);
    MontgomeryFromForm(c, c->one, c->rr);  // R^2 R^-1 = R
#if defined(KEYFERRY_MONTGOMERY_LIMBS)
    c->limbOne = LimbsAlloc(count);
    c->wordOne = LimbsAlloc(count);
    c->up = WordsAlloc(len);
    for (int32_t i = 0; i < len; ++i) c->up[i] = c->one[i];
    for (int i = 0; i < 32; ++i) DoubleModulo(c->up, c->n, c->product, len);
    LimbsFromWords(c->wordOne, c->one, len);
    LimbsFromWords(c->limbOne, len % 2 == 0 ? c->one : c->up, len);
#elif defined(KEYFERRY_MONTGOMERY_SSE2)
    if (ProcessorHasSse2Multiply() && MontgomerySse2Fits(len)) {
        c->vector = AllocArrayOf<MontgomerySse2>(1);
        MontgomerySse2Init(c->vector, c->n, c->one, len, ProcessorHasAvx2Multiply());
    }
#endif
}

void MontgomeryContextRelease(MontgomeryContext* c) {
#if defined(KEYFERRY_MONTGOMERY_LIMBS)
    if (c->len > 0) {
        LimbsRelease(c->limbY, c->limbs.count);
        LimbsRelease(c->limbX, c->limbs.count);
        WordsRelease(c->up, c->len);
        LimbsRelease(c->wordOne, c->limbs.count);
        LimbsRelease(c->limbOne, c->limbs.count);
        MontgomeryLimbsRelease(&c->limbs);
    }
    c->up = nullptr;
    c->wordOne = c->limbOne = c->limbX = c->limbY = nullptr;
#elif defined(KEYFERRY_MONTGOMERY_SSE2)
    if (c->vector != nullptr) {
        MontgomerySse2Release(c->vector);
        FreeMemory(c->vector);
        c->vector = nullptr;
    }
#endif
    WordsRelease(c->scratch, MontgomeryScratchWords(c->len));
    WordsRelease(c->product, 2 * c->len);
    WordsRelease(c->one, c->len);
    WordsRelease(c->rr, c->len);
    WordsRelease(c->mninv, c->len);
    WordsRelease(c->n, c->len);
    c->scratch = c->product = c->one = c->rr = c->mninv = c->n = nullptr;
}

void MontgomeryMultiply(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b) {
    const int32_t len = c->len;
#if defined(KEYFERRY_MONTGOMERY_LIMBS)
    if (len % 2 == 0 && len > 0) {  // R' = R: the same product on limbs
        LimbsFromWords(c->limbX, a, len);
        if (a == b) {
            LimbsMultiply(&c->limbs, c->limbX, c->limbX, c->limbX);
        } else {
            LimbsFromWords(c->limbY, b, len);
            LimbsMultiply(&c->limbs, c->limbX, c->limbX, c->limbY);
        }
        LimbsToWords(out, c->limbX, len);
        return;
    }
#endif
    WordsMultiply(c->product, a, b, len, c->scratch + 3 * len);  // a == b: the squaring path
    MontgomeryReduce(c->product, c->n, c->mninv, len, c->scratch);
    LowHalfOut(c, out);
}

void MontgomeryResidue(MontgomeryContext* c, BignumWord* out, const BignumWord* x) {
    const int32_t len = c->len;
    const int32_t lx = BignumLength(x);
    for (int32_t i = 0; i < len; ++i) out[i] = 0;
    // With acc = the value of the pieces so far mod n (< n) and piece the
    // next len words (< R): (acc R + piece) < n R, and its reduction is
    // (acc R + piece) R^-1; times R^2 in Montgomery's product, the new acc.
    for (int32_t piece = (lx + len - 1) / len - 1; piece >= 0; --piece) {
        for (int32_t i = 0; i < len; ++i) c->product[i] = out[i];
        for (int32_t j = 0; j < len; ++j) c->product[2 * len - 1 - j] = BignumWordAt(x, piece * len + j + 1);
        MontgomeryReduce(c->product, c->n, c->mninv, len, c->scratch);
        LowHalfOut(c, out);
        MontgomeryMultiply(c, out, out, c->rr);
    }
}

void MontgomeryToForm(MontgomeryContext* c, BignumWord* out, const BignumWord* x) {
    MontgomeryResidue(c, out, x);
    MontgomeryMultiply(c, out, out, c->rr);
}

void MontgomeryFromForm(MontgomeryContext* c, BignumWord* out, const BignumWord* a) {
    const int32_t len = c->len;
    for (int32_t i = 0; i < len; ++i) {
        c->product[i] = 0;
        c->product[len + i] = a[i];
    }
    MontgomeryReduce(c->product, c->n, c->mninv, len, c->scratch);
    LowHalfOut(c, out);
}

void MontgomerySubtract(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b) {
    const int32_t len = c->len;
    BignumWord* diff = c->product;
    BignumWord* back = c->product + len;
    const BignumWord noBorrow = SubtractWithCarry(diff, a, b, len);
    WordsAdd(back, diff, c->n, len);  // a - b + n when a < b
    Select(out, diff, back, Opaque(0u - noBorrow), len);
}

void MontgomeryAdd(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* b) {
    const int32_t len = c->len;
    BignumWord* sum = c->product;
    BignumWord* less = c->product + len;
    const BignumWord carry = WordsAdd(sum, a, b, len);
    const BignumWord atLeastN = SubtractWithCarry(less, sum, c->n, len);
    Select(out, less, sum, Opaque(0u - (carry | atLeastN)), len);
}

#if defined(KEYFERRY_MONTGOMERY_LIMBS)
namespace {

// a (R form, len words) as limbs in R' form.
void IntoLimbs(MontgomeryContext* c, MontgomeryLimb* x, const BignumWord* a) {
    if (c->len % 2 == 0) {
        LimbsFromWords(x, a, c->len);
        return;
    }
    BignumWord* w = WordsAlloc(c->len);
    MontgomeryMultiply(c, w, a, c->up);  // a 2^32 R R^-1
    LimbsFromWords(x, w, c->len);
    WordsRelease(w, c->len);
}

// x (R' form, limbs) into out (R form, len words); x is clobbered.
void OutOfLimbs(MontgomeryContext* c, BignumWord* out, MontgomeryLimb* x) {
    if (c->len % 2 != 0) LimbsMultiply(&c->limbs, x, x, c->wordOne);  // x R R'^-1
    LimbsToWords(out, x, c->len);
}

}  // namespace

void MontgomeryPowPublic(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e) {
    if (c->len == 0) return;
    MontgomeryLimb* x = LimbsAlloc(c->limbs.count);
    IntoLimbs(c, x, a);
    LimbsPowPublic(&c->limbs, x, x, c->limbOne, e);
    OutOfLimbs(c, out, x);
    LimbsRelease(x, c->limbs.count);
}

void MontgomeryPowSecret(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e) {
    if (c->len == 0) return;
    MontgomeryLimb* x = LimbsAlloc(c->limbs.count);
    IntoLimbs(c, x, a);
    LimbsPowSecret(&c->limbs, x, x, c->limbOne, e, MontgomeryWindowBits(BignumLength(e)));
    OutOfLimbs(c, out, x);
    LimbsRelease(x, c->limbs.count);
}
#else
namespace {

}  // namespace

void MontgomeryPowPublic(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e) {
    const int32_t len = c->len;
#if defined(KEYFERRY_MONTGOMERY_SSE2)
    if (c->vector != nullptr) return Sse2PowPublic(c->vector, out, a, e);
#endif
    BignumWord* base = WordsAlloc(len);  // a may alias out
    for (int32_t i = 0; i < len; ++i) {
        base[i] = a[i];
        out[i] = c->one[i];
    }
    for (int32_t bit = BignumBitLength(e) - 1; bit >= 0; --bit) {
        MontgomeryMultiply(c, out, out, out);
        if (e[bit / 32 + 1] >> (bit % 32) & 1) MontgomeryMultiply(c, out, out, base);
    }
    WordsRelease(base, len);
}

void MontgomeryPowSecret(MontgomeryContext* c, BignumWord* out, const BignumWord* a, const BignumWord* e) {
    const int32_t len = c->len;
    const int32_t exponentWords = BignumLength(e);
    const int bitsPerWindow = MontgomeryWindowBits(exponentWords);
#if defined(KEYFERRY_MONTGOMERY_SSE2)
    if (c->vector != nullptr) return Sse2PowSecret(c->vector, out, a, e, bitsPerWindow);
#endif
    const int entries = 1 << bitsPerWindow;
    // Table entry i = a^i in form, entries of len words; then one more len
    // words for the entry taken.
    const int32_t tableWords = (entries + 1) * len;
    BignumWord* table = WordsAlloc(tableWords);
    BignumWord* taken = table + entries * len;
    for (int32_t j = 0; j < len; ++j) {
        table[j] = c->one[j];
        table[len + j] = a[j];
    }
    for (int i = 2; i < entries; ++i) {
        BignumWord* entry = table + i * len;
        if (i % 2 == 0) {
            const BignumWord* half = table + (i / 2) * len;
            MontgomeryMultiply(c, entry, half, half);
        } else {
            MontgomeryMultiply(c, entry, entry - len, table + len);
        }
    }

    const int32_t bits = 32 * exponentWords;
    const int32_t windows = (bits + bitsPerWindow - 1) / bitsPerWindow;
    for (int32_t j = 0; j < len; ++j) out[j] = c->one[j];  // e of no words: 1
    for (int32_t w = windows - 1; w >= 0; --w) {
        const BignumWord digit = BignumBitsAt(e, w * bitsPerWindow, bitsPerWindow);
        for (int32_t j = 0; j < len; ++j) taken[j] = 0;
        for (int i = 0; i < entries; ++i) {
            const BignumWord take = ZeroMask(static_cast<BignumWord>(i) ^ digit);
            const BignumWord* entry = table + i * len;
            for (int32_t j = 0; j < len; ++j) taken[j] |= entry[j] & take;
        }
        if (w == windows - 1) {  // the first window: nothing to square yet
            for (int32_t j = 0; j < len; ++j) out[j] = taken[j];
            continue;
        }
        for (int s = 0; s < bitsPerWindow; ++s) MontgomeryMultiply(c, out, out, out);
        MontgomeryMultiply(c, out, out, taken);
    }
    WordsRelease(table, tableWords);
}

#endif

Bignum MontgomeryBignum(const BignumWord* w, int32_t len, int32_t count) {
    Bignum r = BignumAlloc(count);
    WordsToBignum(r, count, w, len);
    return r;
}
