// The per-key state of the RSA private operation: made once per key record,
// with the one inversion of the blinding factor.
#include "pubkey/rsa_private_state.h"

#include <cstring>
#include <new>

#include "crypto/sha512.h"
#include "framework/base/memory.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/key_numbers.h"
#include "pubkey/rsa.h"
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

// r^e and r^-1 in the form of c's prime.
void BlindingInForm(MontgomeryContext* c, const BignumWord* e, const BignumWord* r, const BignumWord* rinv,
                    BignumWord* blind, BignumWord* unblind) {
    MontgomeryToForm(c, blind, r);
    MontgomeryPowPublic(c, blind, blind, e);
    MontgomeryToForm(c, unblind, rinv);
}

// d mod (prime - 1) for an odd prime: bit 0 cleared, no borrow to follow.
Bignum ExponentHalf(const BignumWord* d, const BignumWord* prime) {
    BignumOwner primeMinusOne(BignumClone(prime));
    primeMinusOne.Get()[1] &= ~static_cast<BignumWord>(1);
    return BignumRemainderSecret(d, primeMinusOne.Get());
}

}  // namespace

RsaPrivateState* NewRsaPrivateState(const RsaKey* key, const BignumWord* input) {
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

    RsaPrivateState* s = new (AllocArray(1, sizeof(RsaPrivateState))) RsaPrivateState{};
    s->busy.clear();
    s->p = key->p;
    s->q = key->q;
    s->d = key->privateExponent;
    s->iqmp = key->iqmp;
    MontgomeryContextInit(&s->cp, key->p);
    MontgomeryContextInit(&s->cq, key->q);
    const int32_t lp = s->cp.len;
    const int32_t lq = s->cq.len;
    s->dp = ExponentHalf(key->privateExponent, key->p);
    s->dq = ExponentHalf(key->privateExponent, key->q);
    s->iqmpForm = WordsAlloc(lp);
    MontgomeryToForm(&s->cp, s->iqmpForm, key->iqmp);
    s->blindP = WordsAlloc(lp);
    s->unblindP = WordsAlloc(lp);
    s->blindQ = WordsAlloc(lq);
    s->unblindQ = WordsAlloc(lq);
    BlindingInForm(&s->cp, key->exponent, r.Get(), rinv.Get(), s->blindP, s->unblindP);
    BlindingInForm(&s->cq, key->exponent, r.Get(), rinv.Get(), s->blindQ, s->unblindQ);
    return s;
}

void ReleaseRsaPrivateState(RsaPrivateState* s) {
    if (s == nullptr) return;
    const int32_t lp = s->cp.len;
    const int32_t lq = s->cq.len;
    WordsRelease(s->unblindQ, lq);
    WordsRelease(s->blindQ, lq);
    WordsRelease(s->unblindP, lp);
    WordsRelease(s->blindP, lp);
    WordsRelease(s->iqmpForm, lp);
    BignumRelease(s->dq);
    BignumRelease(s->dp);
    MontgomeryContextRelease(&s->cq);
    MontgomeryContextRelease(&s->cp);
    s->~RsaPrivateState();
    WipeMemory(s, sizeof *s);
    FreeMemory(s);
}

bool RsaPrivateStateMatches(const RsaPrivateState* s, const RsaKey* key) {
    return s->p == key->p && s->q == key->q && s->d == key->privateExponent && s->iqmp == key->iqmp;
}
