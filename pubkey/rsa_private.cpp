// The RSA private-key operation: blinding, then the Chinese remainder
// theorem for both exponentiations, in each prime's Montgomery form with
// no branch or address on p, q, d or iqmp (only the blinding factor's
// choice and inverse are variable-time, once per key record; rsa.h).
#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "pubkey/montgomery_context.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_private_state.h"
#include "pubkey/words.h"

namespace {

// One prime's half of the private operation, all in Montgomery form modulo
// the prime: out = (input r^e)^(d mod (prime - 1)) r^-1 mod prime, plain,
// len = the prime's length. Constant time in the prime, d and the blinding
// pair (see montgomery_context.h); the steps follow only the lengths.
void PrivateHalf(MontgomeryContext* c, const BignumWord* input, const BignumWord* exponent, const BignumWord* blind,
                 const BignumWord* unblind, BignumWord* out) {
    const int32_t len = c->len;
    BignumWord* x = WordsAlloc(len);
    MontgomeryToForm(c, x, input);
    MontgomeryMultiply(c, x, x, blind);  // form times form: input r^e in form
    MontgomeryPowSecret(c, x, x, exponent);
    MontgomeryMultiply(c, x, x, unblind);
    MontgomeryFromForm(c, out, x);
    WordsRelease(x, len);
}

// The next pair: both halves squared, (r^2)^e and r^-2, the same in the
// form of either prime as mod n.
void NextBlinding(RsaPrivateState* s) {
    MontgomeryMultiply(&s->cp, s->blindP, s->blindP, s->blindP);
    MontgomeryMultiply(&s->cp, s->unblindP, s->unblindP, s->unblindP);
    MontgomeryMultiply(&s->cq, s->blindQ, s->blindQ, s->blindQ);
    MontgomeryMultiply(&s->cq, s->unblindQ, s->unblindQ, s->unblindQ);
}

// input^d mod n through p and q with the state's blinding pair applied and
// removed within each half. Garner's recombination b + q ((a - b) iqmp mod
// p) with a mod p and b mod q is below p q whichever prime is larger, and
// exact for a consistent key (n = p q, iqmp = q^-1 mod p). L = Ln, not
// trimmed.
Bignum CrtPrivate(const BignumWord* input, const RsaKey* key, RsaPrivateState* s) {
    MontgomeryContext* cp = &s->cp;
    MontgomeryContext* cq = &s->cq;
    const int32_t lp = cp->len;
    const int32_t lq = cq->len;
    BignumWord* a = WordsAlloc(lp);
    BignumWord* b = WordsAlloc(lq);
    PrivateHalf(cp, input, s->dp, s->blindP, s->unblindP, a);
    PrivateHalf(cq, input, s->dq, s->blindQ, s->unblindQ, b);

    // h = (a - b mod p) iqmp mod p: b reduced mod p by Horner's rule (it
    // may be longer than p); iqmp in form, so that the product with the
    // plain difference is plain.
    BignumOwner bNumber(MontgomeryBignum(b, lq, lq));
    BignumWord* h = WordsAlloc(lp);
    MontgomeryResidue(cp, h, bNumber.Get());
    MontgomerySubtract(cp, h, a, h);
    MontgomeryMultiply(cp, h, h, s->iqmpForm);

    // b + q h over k = max(lp, lq) words each.
    const int32_t k = lp > lq ? lp : lq;
    BignumWord* qw = WordsAlloc(k);
    BignumWord* hw = WordsAlloc(k);
    BignumWord* sum = WordsAlloc(2 * k);
    WordsFromBignum(qw, k, key->q);
    for (int32_t i = 0; i < lp; ++i) hw[k - lp + i] = h[i];
    const int32_t scratchWords = KaratsubaScratchWords(k);
    BignumWord* scratch = WordsAlloc(scratchWords);
    WordsMultiply(sum, qw, hw, k, scratch);
    BignumWord* bw = WordsAlloc(2 * k);
    for (int32_t i = 0; i < lq; ++i) bw[2 * k - lq + i] = b[i];
    WordsAdd(sum, sum, bw, 2 * k);  // below p q: no carry out
    Bignum result = MontgomeryBignum(sum, 2 * k, static_cast<int32_t>(key->modulus[0]));

    WordsRelease(bw, 2 * k);
    WordsRelease(scratch, scratchWords);
    WordsRelease(sum, 2 * k);
    WordsRelease(hw, k);
    WordsRelease(qw, k);
    WordsRelease(h, lp);
    bNumber.Reset();
    WordsRelease(b, lq);
    WordsRelease(a, lp);
    return result;
}

bool IsCompleteKey(const RsaKey* key) {
    return key != nullptr && key->exponent != nullptr && key->privateExponent != nullptr &&
           key->iqmp != nullptr && IsModulusAboveOne(key->modulus) && IsModulusAboveOne(key->p) &&
           IsModulusAboveOne(key->q);
}

// The key's state, made on first use (or again when its numbers changed),
// taken for this operation; null when another operation holds it.
RsaPrivateState* TakeKeyState(const RsaKey* key, const BignumWord* input) {
    RsaKey* record = const_cast<RsaKey*>(key);  // the state is a cache, not the key's value
    RsaPrivateState* s = __atomic_load_n(&record->privateState, __ATOMIC_ACQUIRE);
    if (s != nullptr && !RsaPrivateStateMatches(s, key)) {
        if (s->busy.test_and_set(std::memory_order_acquire)) return nullptr;
        // Numbers replaced in place of the old ones: nobody else may still
        // sign with this record, so the stale state goes now.
        __atomic_store_n(&record->privateState, nullptr, __ATOMIC_RELEASE);
        ReleaseRsaPrivateState(s);
        s = nullptr;
    }
    if (s == nullptr) {
        RsaPrivateState* fresh = NewRsaPrivateState(key, input);
        if (fresh == nullptr) return nullptr;
        RsaPrivateState* expected = nullptr;
        if (__atomic_compare_exchange_n(&record->privateState, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            s = fresh;
        } else {
            ReleaseRsaPrivateState(fresh);  // another operation stored one first: that one
            s = expected;
        }
    }
    return s->busy.test_and_set(std::memory_order_acquire) ? nullptr : s;
}

}  // namespace

const char kRsaBlindingLabel[] = "Keyferry RSA blinding v1.0";
static_assert(sizeof(kRsaBlindingLabel) - 1 == 26, "the blinding label is 26 characters");

Bignum RsaPrivateOperation(const BignumWord* input, const RsaKey* key) {
    if (input == nullptr || !IsCompleteKey(key)) {
        return nullptr;
    }
    RsaPrivateState* s = TakeKeyState(key, input);
    if (s != nullptr) {
        Bignum result = CrtPrivate(input, key, s);
        NextBlinding(s);
        s->busy.clear(std::memory_order_release);
        return result;
    }
    // The key's state is in use (or could not be stored): a state of this
    // operation's own, its factor drawn from d and this input.
    RsaPrivateState* own = NewRsaPrivateState(key, input);
    if (own == nullptr) {
        return nullptr;
    }
    Bignum result = CrtPrivate(input, key, own);
    ReleaseRsaPrivateState(own);
    return result;
}
