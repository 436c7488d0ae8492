// The RSA private-key operation: deterministic blinding, then the Chinese
// remainder theorem for both exponentiations, in each prime's Montgomery
// form with no branch or address on p, q, d or iqmp (only the blinding
// factor's choice and inverse are variable-time; rsa.h).
#include <cstring>

#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/key_numbers.h"
#include "framework/memory.h"
#include "pubkey/montgomery_context.h"
#include "pubkey/rsa.h"
#include "crypto/sha512.h"
#include "pubkey/wire_encoding.h"
#include "pubkey/words.h"

namespace {

// A real modulus rejects a candidate with probability at most 1/2 (r >= n)
// plus a negligible share of r with a common factor, so this many misses
// in a row only happen for a key that is not an RSA key.
const int kMaxBlindingCandidates = 256;

// The byte stream digest 0, digest 1, ... with
// digest k = SHA-512(SHA-512(label || uint32 k || mpint d) || mpint input).
struct BlindingStream {
    const BignumWord* privateExponent;
    const BignumWord* input;
    uint32_t counter;  // number of the next digest
    int position;      // next unread byte of digest; 64 = used up
    unsigned char digest[64];
};

unsigned char NextStreamByte(BlindingStream* stream) {
    if (stream->position == 64) {
        unsigned char inner[64];
        unsigned char counter[4];
        Sha512Hasher sha;
        Sha512Begin(&sha);
        Sha512Add(&sha, kRsaBlindingLabel, sizeof(kRsaBlindingLabel) - 1);
        StoreBigEndian32(counter, stream->counter);
        Sha512Add(&sha, counter, 4);
        HashMpint(&sha, stream->privateExponent);
        Sha512Finish(&sha, inner);
        Sha512Begin(&sha);
        Sha512Add(&sha, inner, 64);
        HashMpint(&sha, stream->input);
        Sha512Finish(&sha, stream->digest);
        WipeMemory(inner, sizeof inner);
        WipeMemory(&sha, sizeof sha);
        stream->counter++;
        stream->position = 0;
    }
    return stream->digest[stream->position++];
}

// Next candidate r below 2^bits(n), from a fresh stream byte, most
// significant bit first, each byte giving its bits from the low end.
Bignum NextCandidate(BlindingStream* stream, const BignumWord* modulus) {
    Bignum r = BignumClone(modulus);
    unsigned int byte = 0;
    int bitsLeft = 0;
    for (int32_t i = BignumBitLength(modulus) - 1; i >= 0; i--) {
        if (bitsLeft == 0) {
            byte = NextStreamByte(stream);
            bitsLeft = 8;
        }
        BignumPutBit(r, i, static_cast<int>(byte & 1));
        byte >>= 1;
        bitsLeft--;
    }
    WipeMemory(&byte, sizeof byte);
    return r;
}

// One prime's half of the private operation, all in Montgomery form modulo
// the prime: out = (input r^e)^(d mod (prime - 1)) rinv mod prime, plain,
// len = the prime's length. Constant time in the prime, d, r and rinv (see
// montgomery_context.h); the steps follow only e and the lengths.
void PrivateHalf(MontgomeryContext* c, const BignumWord* prime, const BignumWord* input, const RsaKey* key,
                 const BignumWord* r, const BignumWord* rinv, BignumWord* out) {
    const int32_t len = c->len;
    // prime - 1 for an odd prime: bit 0 cleared, no borrow to follow.
    BignumOwner primeMinusOne(BignumClone(prime));
    primeMinusOne.Get()[1] &= ~static_cast<BignumWord>(1);
    BignumOwner exponent(BignumRemainderSecret(key->privateExponent, primeMinusOne.Get()));

    BignumWord* x = WordsAlloc(len);
    BignumWord* t = WordsAlloc(len);
    MontgomeryToForm(c, t, r);
    MontgomeryPowPublic(c, t, t, key->exponent);  // the blinding factor r^e
    MontgomeryToForm(c, x, input);
    MontgomeryMultiply(c, x, x, t);  // form times form: input r^e in form
    MontgomeryPowSecret(c, x, x, exponent.Get());
    MontgomeryResidue(c, t, rinv);
    MontgomeryMultiply(c, out, x, t);  // form times plain: plain

    WordsRelease(t, len);
    WordsRelease(x, len);
}

// input^d mod n through p and q, with the blinding factor r (and its
// inverse rinv mod n) applied and removed within each half. Garner's
// recombination b + q ((a - b) iqmp mod p) with a mod p and b mod q is below
// p q whichever prime is larger, and exact for a consistent key (n = p q,
// iqmp = q^-1 mod p). L = Ln, not trimmed.
Bignum CrtPrivate(const BignumWord* input, const RsaKey* key, const BignumWord* r, const BignumWord* rinv) {
    MontgomeryContext cp, cq;
    MontgomeryContextInit(&cp, key->p);
    MontgomeryContextInit(&cq, key->q);
    const int32_t lp = cp.len;
    const int32_t lq = cq.len;
    BignumWord* a = WordsAlloc(lp);
    BignumWord* b = WordsAlloc(lq);
    PrivateHalf(&cp, key->p, input, key, r, rinv, a);
    PrivateHalf(&cq, key->q, input, key, r, rinv, b);

    // h = (a - b mod p) iqmp mod p: b and iqmp reduced mod p by Horner's
    // rule (either may be longer than p), iqmp into form so that the
    // product with the plain difference is plain.
    BignumOwner bNumber(MontgomeryBignum(b, lq, lq));
    BignumWord* h = WordsAlloc(lp);
    BignumWord* iqmpForm = WordsAlloc(lp);
    MontgomeryResidue(&cp, h, bNumber.Get());
    MontgomerySubtract(&cp, h, a, h);
    MontgomeryToForm(&cp, iqmpForm, key->iqmp);
    MontgomeryMultiply(&cp, h, h, iqmpForm);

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
    WordsRelease(iqmpForm, lp);
    WordsRelease(h, lp);
    bNumber.Reset();
    WordsRelease(b, lq);
    WordsRelease(a, lp);
    MontgomeryContextRelease(&cq);
    MontgomeryContextRelease(&cp);
    return result;
}

bool IsCompleteKey(const RsaKey* key) {
    return key != nullptr && key->exponent != nullptr && key->privateExponent != nullptr &&
           key->iqmp != nullptr && IsModulusAboveOne(key->modulus) && IsModulusAboveOne(key->p) &&
           IsModulusAboveOne(key->q);
}

}  // namespace

const char kRsaBlindingLabel[] = "Keyferry RSA blinding v1.0";
static_assert(sizeof(kRsaBlindingLabel) - 1 == 26, "the blinding label is 26 characters");

Bignum RsaPrivateOperation(const BignumWord* input, const RsaKey* key) {
    if (input == nullptr || !IsCompleteKey(key)) {
        return nullptr;
    }
    const BignumWord* n = key->modulus;
    BlindingStream stream;
    stream.privateExponent = key->privateExponent;
    stream.input = input;
    stream.counter = 0;
    stream.position = 64;
    memset(stream.digest, 0, sizeof stream.digest);

    BignumOwner r;
    BignumOwner rinv;
    for (int attempt = 0; attempt < kMaxBlindingCandidates && !rinv; attempt++) {
        r.Reset(NextCandidate(&stream, n));
        TrimBignum(r.Get());  // it becomes a divisor inside BignumInverseMod
        if (BignumCompare(r.Get(), BignumZero) > 0 && BignumCompare(r.Get(), n) < 0) {
            rinv.Reset(BignumInverseMod(r.Get(), n));
        }
        if (!rinv) {
            r.Reset();
        }
    }
    WipeMemory(&stream, sizeof stream);
    if (!rinv) {
        return nullptr;
    }
    return CrtPrivate(input, key, r.Get(), rinv.Get());
}
