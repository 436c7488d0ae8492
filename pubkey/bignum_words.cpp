/*
 * Converts between Bignums, which keep their length in word 0 and their least significant word in
 * word 1, and plain arrays with the most significant word first. Arrays come zeroed from
 * WordsAlloc and go back through WordsRelease with the same n, so the wipe covers the whole block.
 * A modulus is normalised before a reduction, and ShiftFixUp then undoes the effect of that shift
 * on the remainder.
 */
#include "pubkey/bignum_words.h"

#include <cstring>

#include "pubkey/bignum_form.h"
#include "framework/base/memory.h"
#include "pubkey/words.h"

namespace {

// a (n words) <<= shift, 0 < shift < 32; bits leaving the top word drop.
void ShiftLeft(BignumWord* a, int32_t n, int32_t shift) {
    if (n <= 0) return;
    // Going from the top word down, a[i + 1] is still unshifted when its high bits are taken. A
    // shift of 0 would shift a word by 32, which is undefined, so callers skip it.
    for (int32_t i = 0; i + 1 < n; ++i) a[i] = (a[i] << shift) | (a[i + 1] >> (32 - shift));
    a[n - 1] <<= shift;
}

// a (n words) >>= shift, 0 < shift < 32.
void ShiftRight(BignumWord* a, int32_t n, int32_t shift) {
    if (n <= 0) return;
    for (int32_t i = n - 1; i > 0; --i) a[i] = (a[i] >> shift) | (a[i - 1] << (32 - shift));
    a[0] >>= shift;
}

}  // namespace

BignumWord* WordsAlloc(int32_t n) {
    const uint32_t words = n > 0 ? static_cast<uint32_t>(n) : 1;
    BignumWord* w = AllocArrayOf<BignumWord>(words);
    std::memset(w, 0, static_cast<size_t>(words) * sizeof(BignumWord));
    return w;
}

void WordsRelease(BignumWord* words, int32_t n) {
    WipeMemory(words, static_cast<size_t>(n > 0 ? n : 1) * sizeof(BignumWord));
    FreeMemory(words);
}

void WordsFromBignum(BignumWord* dst, int32_t n, const BignumWord* x) {
    const int32_t lx = BignumLength(x);
    const int32_t copied = lx < n ? lx : n;
    // With n = 4, x[1] lands in dst[3] and x[4] in dst[0].
    BignumWord* low = dst + n - 1;  // word 1 of x goes here, word k + 1 to low[-k]
    for (int32_t k = 0; k < copied; ++k) low[-k] = x[k + 1];
    for (int32_t k = copied; k < n; ++k) low[-k] = 0;
}

void WordsToBignum(Bignum r, int32_t count, const BignumWord* w, int32_t n) {
    const int32_t copied = count < n ? count : n;
    const BignumWord* low = w + n - 1;
    for (int32_t i = 1; i <= copied; ++i) r[i] = low[1 - i];
    for (int32_t i = copied + 1; i <= count; ++i) r[i] = 0;
}

BignumWord* WordsProductOf(const BignumWord* a, const BignumWord* b, int32_t n) {
    // The operand copies and the scratch share one block.
    const int32_t scratchWords = KaratsubaScratchWords(n);
    const int32_t workWords = 2 * n + scratchWords;
    BignumWord* work = WordsAlloc(workWords);
    BignumWord* wa = work;
    BignumWord* wb = work + n;
    BignumWord* product = WordsAlloc(2 * n);
    WordsFromBignum(wa, n, a);
    WordsFromBignum(wb, n, b);
    WordsMultiply(product, wa, wb, n, work + 2 * n);
    WordsRelease(work, workWords);
    return product;
}

int32_t ModulusLength(const BignumWord* m) { return HighestWordIndex(m, BignumLength(m)); }

BignumWord* NormalisedModulus(const BignumWord* m, int32_t mlen, int32_t* shift) {
    BignumWord* nm = WordsAlloc(mlen);
    NormaliseModulusInto(nm, m, mlen, shift);
    return nm;
}

void NormaliseModulusInto(BignumWord* nm, const BignumWord* m, int32_t mlen, int32_t* shift) {
    WordsFromBignum(nm, mlen, m);
    // A top word of 0x00010000 gives s = 15; 1 and 0 both end at 31, so s stays a valid shift
    // count.
    int32_t s = 0;
    while (s < 31 && (nm[0] & (0x80000000u >> s)) == 0) ++s;
    if (s > 0) ShiftLeft(nm, mlen, s);
    *shift = s;
}

void ShiftFixUp(BignumWord* a, int32_t alen, const BignumWord* nm, int32_t mlen, int32_t shift,
                Bignum q) {
    if (shift == 0) return;
    BignumWord* window = a + (alen - mlen - 1);
    ShiftLeft(window, mlen + 1, shift);  // remainder < m 2^shift: nothing drops
    // Example: m = 2^30, shift 1, remainder 2^30 + 5. Doubled it is 2^31 + 10, less nm = 2^31
    // leaves 10, and shifting back gives 5.
    WordsReduce(window, mlen + 1, nm, mlen, q, 0);
    ShiftRight(window + 1, mlen, shift);
}
