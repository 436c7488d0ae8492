// The RSA private-key operation: deterministic blinding, then the Chinese
// remainder theorem for both exponentiations.
#include <cstring>

#include "key_numbers.h"
#include "memory.h"
#include "rsa.h"
#include "sha512.h"
#include "wire_encoding.h"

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

// base^exponent mod n through p and q. p and q above 1 (normal form); for
// a consistent key (n = p * q, iqmp = q^-1 mod p) the result is exact,
// whichever prime is larger.
Bignum CrtPowMod(const BignumWord* base, const BignumWord* exponent, const RsaKey* key) {
    Bignum p1 = BignumMinusOne(key->p);  // >= 1, top word non-zero
    Bignum q1 = BignumMinusOne(key->q);
    Bignum ep = BignumRemainder(exponent, p1);
    Bignum eq = BignumRemainder(exponent, q1);
    Bignum a = BignumPowMod(base, ep, key->p);  // < p
    Bignum b = BignumPowMod(base, eq, key->q);  // < q
    // p is added whatever a and b are, so no comparison of the two secret
    // residues decides the path: a + p > b whenever p > q (every key that
    // passed RsaCheckKey). The extra p is a multiple of p and leaves the
    // result below unchanged.
    Bignum sum = BignumSum(a, key->p);
    BignumRelease(a);
    a = sum;  // now a >= p
    Bignum diff = BignumDifference(a, b);
    if (diff == nullptr) {
        // Only when q > p: any diff = a - b (mod p) serves, and
        // a >= p > (b mod p).
        Bignum bModP = BignumRemainder(b, key->p);
        diff = BignumDifference(a, bModP);
        BignumRelease(bModP);
    }
    Bignum m = BignumProduct(key->iqmp, key->q);
    Bignum t = BignumProductPlus(m, diff, b);  // = a mod p, = b mod q
    Bignum result = BignumRemainder(t, key->modulus);
    BignumRelease(t);
    BignumRelease(m);
    BignumRelease(diff);
    BignumRelease(b);
    BignumRelease(a);
    BignumRelease(eq);
    BignumRelease(ep);
    BignumRelease(q1);
    BignumRelease(p1);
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

    Bignum r = nullptr;
    Bignum rinv = nullptr;
    for (int attempt = 0; attempt < kMaxBlindingCandidates && rinv == nullptr; attempt++) {
        r = NextCandidate(&stream, n);
        TrimBignum(r);  // it becomes a divisor inside BignumInverseMod
        if (BignumCompare(r, BignumZero) > 0 && BignumCompare(r, n) < 0) {
            rinv = BignumInverseMod(r, n);
        }
        if (rinv == nullptr) {
            BignumRelease(r);
            r = nullptr;
        }
    }
    WipeMemory(&stream, sizeof stream);
    if (rinv == nullptr) {
        return nullptr;
    }

    Bignum blind = CrtPowMod(r, key->exponent, key);
    Bignum x = BignumMulMod(input, blind, n);
    Bignum y = CrtPowMod(x, key->privateExponent, key);
    Bignum result = BignumMulMod(y, rinv, n);
    BignumRelease(y);
    BignumRelease(x);
    BignumRelease(blind);
    BignumRelease(rinv);
    BignumRelease(r);
    return result;
}
