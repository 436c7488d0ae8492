// Modular exponentiation for secret exponents: Montgomery form throughout,
// fixed windows over the exponent's whole length (montgomery_context.h).
#include "pubkey/bignum.h"

#include "pubkey/bignum_form.h"
#include "pubkey/bignum_words.h"
#include "pubkey/montgomery_context.h"

Bignum BignumPowModSecret(const BignumWord* base, const BignumWord* exponent, const BignumWord* m) {
    const int32_t len = BignumLength(m);
    if (len == 0) return BignumAlloc(0);
    MontgomeryContext c;
    MontgomeryContextInit(&c, m);
    BignumWord* x = WordsAlloc(len);
    MontgomeryToForm(&c, x, base);
    MontgomeryPowSecret(&c, x, x, exponent);
    MontgomeryFromForm(&c, x, x);
    Bignum result = MontgomeryBignum(x, len, len);
    WordsRelease(x, len);
    MontgomeryContextRelease(&c);
    return result;
}
