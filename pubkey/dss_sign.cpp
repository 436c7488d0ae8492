// "ssh-dss" signatures with a deterministic per-signature secret.
#include <cstring>

#include "pubkey/dss.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/bignum_words.h"
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "pubkey/montgomery_context.h"
#include "crypto/sha1.h"
#include "crypto/sha512.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// For a prime q only k = 0 lacks an inverse (chance 2^-159 per candidate);
// more misses than this mean q is not prime, and we give up.
const int kMaxCandidates = 64;

const int32_t kNameLength = sizeof kSshDssName - 1;
const int32_t kSignatureLength = 55;

void WriteTwentyBytes(unsigned char* out, const BignumWord* value) {
    for (int32_t i = 0; i < 20; i++) {
        out[i] = static_cast<unsigned char>(BignumGetByte(value, 19 - i));
    }
}

bool IsCompleteKey(const DssKey* key) {
    return key != nullptr && IsModulusAboveOne(key->p) && IsDssSubgroupOrderUsable(key->q) &&
           key->g != nullptr && key->y != nullptr && key->x != nullptr;
}

}  // namespace

const char kDsaKGeneratorLabel[] = "Keyferry DSA nonce derivation";
static_assert(sizeof(kDsaKGeneratorLabel) - 1 == 29, "the k-generator label is 29 characters");

namespace {

// The nonce candidates: candidate i = SHA-512(h || digest || i bytes "x")
// with h = SHA-512(label and its zero || mpint x).
struct NonceStream {
    Sha512Hasher running;
};

void NonceStreamBegin(NonceStream* stream, const BignumWord* x, const unsigned char digest[20]) {
    unsigned char h[64];
    Sha512Hasher sha;
    Sha512Begin(&sha);
    Sha512Add(&sha, kDsaKGeneratorLabel, sizeof kDsaKGeneratorLabel);
    HashMpint(&sha, x);
    Sha512Finish(&sha, h);
    Sha512Begin(&stream->running);
    Sha512Add(&stream->running, h, sizeof h);
    Sha512Add(&stream->running, digest, 20);
    WipeMemory(&sha, sizeof sha);
    WipeMemory(h, sizeof h);
}

// The next candidate reduced mod q, L = Lq (not trimmed), by
// BignumRemainderSecret: no branch on the candidate's value.
Bignum NonceStreamNext(NonceStream* stream, const BignumWord* q) {
    unsigned char candidate[64];
    Sha512Hasher copy = stream->running;
    Sha512Finish(&copy, candidate);
    Sha512Add(&stream->running, "x", 1);
    BignumOwner kplus(BignumAlloc(16));  // big-endian bytes to words, every word kept
    for (int32_t i = 0; i < 16; i++) kplus.Get()[16 - i] = LoadBigEndian32(candidate + 4 * i);
    Bignum k = BignumRemainderSecret(kplus.Get(), q);
    kplus.Reset();
    WipeMemory(&copy, sizeof copy);
    WipeMemory(candidate, sizeof candidate);
    return k;
}

// All ones when x = 0, else 0, without a branch.
BignumWord ZeroWordMask(BignumWord x) {
    BignumWord mask = ((x | (0u - x)) >> 31) - 1u;
#if defined(__GNUC__)
    __asm__("" : "+r"(mask));
#endif
    return mask;
}

// The nonce for a prime q, by mask: the first of two candidates that is not
// zero (for a prime q the only one without an inverse). Both zero has
// chance 2^-320 for a 160-bit q; the second is then used as it is.
Bignum ConstantTimeNonce(const DssKey* key, const unsigned char digest[20]) {
    NonceStream stream;
    NonceStreamBegin(&stream, key->x, digest);
    Bignum k = NonceStreamNext(&stream, key->q);
    BignumOwner next(NonceStreamNext(&stream, key->q));
    BignumWord any = 0;
    for (int32_t i = 1; i <= static_cast<int32_t>(k[0]); i++) any |= k[i];
    const BignumWord useNext = ZeroWordMask(any);
    for (int32_t i = 1; i <= static_cast<int32_t>(k[0]); i++) k[i] = (next.Get()[i] & useNext) | (k[i] & ~useNext);
    next.Reset();
    WipeMemory(&stream, sizeof stream);
    WipeMemory(&any, sizeof any);
    return k;
}

}  // namespace

bool DsaDeterministicK(const BignumWord* q, const BignumWord* x, const unsigned char digest[20], Bignum* k,
                       Bignum* kinv) {
    if (!IsModulusAboveOne(q) || x == nullptr) {
        return false;
    }
    NonceStream stream;
    NonceStreamBegin(&stream, x, digest);
    BignumOwner kValue;
    BignumOwner kInverse;
    for (int i = 0; i < kMaxCandidates && !kInverse; i++) {
        kValue.Reset(NonceStreamNext(&stream, q));
        TrimBignum(kValue.Get());  // it becomes a divisor inside BignumInverseMod
        kInverse.Reset(BignumInverseMod(kValue.Get(), q));
        if (!kInverse) {
            kValue.Reset();
        }
    }
    WipeMemory(&stream, sizeof stream);
    if (!kInverse) {
        return false;
    }
    *k = kValue.Release();
    *kinv = kInverse.Release();
    return true;
}

unsigned char* DssSign(const DssKey* key, const unsigned char* data, int32_t dataLength, int32_t* length) {
    if (!IsCompleteKey(key) || (key->q[1] & 1) == 0 || dataLength < 0) {
        return nullptr;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    BignumOwner k(ConstantTimeNonce(key, digest));
    BignumOwner hash(BignumFromBigEndian(digest, 20));
    WipeMemory(digest, sizeof digest);

    // r = (g^k mod p) mod q, the exponent walked over q's words whatever k
    // is; s = k^-1 (H + x r) mod q with k^-1 = k^(q-2) (q prime). All of it
    // in Montgomery form modulo p and q: no branch or address on k or x.
    MontgomeryContext cp, cq;
    MontgomeryContextInit(&cp, key->p);
    MontgomeryContextInit(&cq, key->q);
    const int32_t lp = cp.len;
    const int32_t lq = cq.len;
    BignumWord* gk = WordsAlloc(lp);
    MontgomeryToForm(&cp, gk, key->g);
    MontgomeryPowSecret(&cp, gk, gk, k.Get());
    MontgomeryFromForm(&cp, gk, gk);
    BignumOwner gkNumber(MontgomeryBignum(gk, lp, lp));

    BignumWord* r = WordsAlloc(lq);
    BignumWord* kinv = WordsAlloc(lq);
    BignumWord* t = WordsAlloc(lq);
    BignumWord* h = WordsAlloc(lq);
    MontgomeryResidue(&cq, r, gkNumber.Get());
    BignumOwner qMinusTwo(BignumDifference(key->q, BignumOne));
    BignumDecrement(qMinusTwo.Get());  // q odd and above 1: q >= 3
    MontgomeryToForm(&cq, kinv, k.Get());
    MontgomeryPowPublic(&cq, kinv, kinv, qMinusTwo.Get());  // k^-1 in form
    MontgomeryToForm(&cq, t, key->x);
    MontgomeryMultiply(&cq, t, t, r);  // form times plain: x r, plain
    MontgomeryResidue(&cq, h, hash.Get());
    MontgomeryAdd(&cq, t, t, h);
    MontgomeryMultiply(&cq, t, kinv, t);  // s, plain
    BignumOwner rNumber(MontgomeryBignum(r, lq, lq));
    BignumOwner sNumber(MontgomeryBignum(t, lq, lq));

    unsigned char* blob = AllocArrayOf<unsigned char>(kSignatureLength);
    int32_t at = PutString(blob, kSshDssName, kNameLength);
    StoreBigEndian32(blob + at, 40);
    at += 4;
    WriteTwentyBytes(blob + at, rNumber.Get());
    WriteTwentyBytes(blob + at + 20, sNumber.Get());
    if (length != nullptr) {
        *length = kSignatureLength;
    }

    // The word arrays and contexts here; the owned numbers as the scope ends.
    WordsRelease(h, lq);
    WordsRelease(t, lq);
    WordsRelease(kinv, lq);
    WordsRelease(r, lq);
    WordsRelease(gk, lp);
    MontgomeryContextRelease(&cq);
    MontgomeryContextRelease(&cp);
    return blob;
}

bool DssVerifySignature(const DssKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength) {
    if (key == nullptr || !IsModulusAboveOne(key->p) || !IsModulusAboveOne(key->q) || key->g == nullptr ||
        key->y == nullptr || signature == nullptr || signatureLength < 0 || dataLength < 0) {
        return false;
    }
    const unsigned char* values = signature;
    int32_t available = signatureLength;
    if (signatureLength != 40) {
        WireCursor cursor = {signature, signatureLength};
        if (!GetExpectedString(&cursor, kSshDssName) || cursor.remaining < 4) {
            return false;
        }
        values = cursor.position + 4;  // the length field is not examined
        available = cursor.remaining - 4;
    }
    if (available < 40) {
        return false;
    }
    BignumOwner r(BignumFromBigEndian(values, 20));
    BignumOwner s(BignumFromBigEndian(values + 20, 20));
    if (IsBignumZero(r.Get()) || IsBignumZero(s.Get()) || BignumCompare(r.Get(), key->q) >= 0 ||
        BignumCompare(s.Get(), key->q) >= 0) {
        return false;
    }
    BignumOwner w(BignumInverseMod(s.Get(), key->q));
    if (!w) {
        return false;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    BignumOwner hash(BignumFromBigEndian(digest, 20));
    BignumOwner u1(BignumMulMod(hash.Get(), w.Get(), key->q));
    BignumOwner u2(BignumMulMod(r.Get(), w.Get(), key->q));
    BignumOwner gu1(BignumPowMod(key->g, u1.Get(), key->p));
    BignumOwner yu2(BignumPowMod(key->y, u2.Get(), key->p));
    BignumOwner product(BignumMulMod(gu1.Get(), yu2.Get(), key->p));
    BignumOwner v(BignumRemainder(product.Get(), key->q));
    return BignumCompare(v.Get(), r.Get()) == 0;
}
