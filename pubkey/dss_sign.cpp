// "ssh-dss" signatures with a deterministic per-signature secret.
#include <cstring>

#include "dss.h"
#include "key_numbers.h"
#include "memory.h"
#include "sha1.h"
#include "sha512.h"
#include "wire_cursor.h"
#include "wire_encoding.h"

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

bool DsaDeterministicK(const BignumWord* q, const BignumWord* x, const unsigned char digest[20], Bignum* k,
                       Bignum* kinv) {
    if (!IsModulusAboveOne(q) || x == nullptr) {
        return false;
    }
    unsigned char h[64];
    Sha512Hasher sha;
    Sha512Begin(&sha);
    Sha512Add(&sha, kDsaKGeneratorLabel, sizeof kDsaKGeneratorLabel);
    HashMpint(&sha, x);
    Sha512Finish(&sha, h);

    Sha512Hasher running;
    Sha512Begin(&running);
    Sha512Add(&running, h, sizeof h);
    Sha512Add(&running, digest, 20);

    unsigned char candidate[64];
    Bignum kValue = nullptr;
    Bignum kInverse = nullptr;
    for (int i = 0; i < kMaxCandidates && kInverse == nullptr; i++) {
        Sha512Hasher copy = running;
        Sha512Finish(&copy, candidate);
        WipeMemory(&copy, sizeof copy);
        Bignum kplus = BignumFromBigEndian(candidate, sizeof candidate);
        kValue = BignumRemainder(kplus, q);
        BignumRelease(kplus);
        TrimBignum(kValue);  // it becomes a divisor inside BignumInverseMod
        kInverse = BignumInverseMod(kValue, q);
        if (kInverse == nullptr) {
            BignumRelease(kValue);
            kValue = nullptr;
            Sha512Add(&running, "x", 1);
        }
    }
    WipeMemory(&running, sizeof running);
    WipeMemory(&sha, sizeof sha);
    WipeMemory(candidate, sizeof candidate);
    WipeMemory(h, sizeof h);
    if (kInverse == nullptr) {
        return false;
    }
    *k = kValue;
    *kinv = kInverse;
    return true;
}

Bignum DsaFixedLengthExponent(const BignumWord* k, const BignumWord* q) {
    const int32_t bits = BignumBitLength(q) + 1;
    const int32_t words = (bits + 31) / 32;
    // once = k + q and twice = k + 2q over the same words. k + q < 2q fits;
    // k + 2q can lose a carry only when it is not chosen: it is chosen when
    // k + q < 2^(bits - 1), and then k + 2q < 2^(bits - 1) + q < 2^bits.
    Bignum once = BignumAlloc(words);
    Bignum twice = BignumAlloc(words);
    uint64_t carryOnce = 0;
    uint64_t carryTwice = 0;
    for (int32_t i = 1; i <= words; i++) {
        const uint64_t qWord = i <= static_cast<int32_t>(q[0]) ? q[i] : 0;
        const uint64_t kWord = i <= static_cast<int32_t>(k[0]) ? k[i] : 0;
        carryOnce += kWord + qWord;
        once[i] = static_cast<BignumWord>(carryOnce);
        carryOnce >>= 32;
        carryTwice += static_cast<uint64_t>(once[i]) + qWord;
        twice[i] = static_cast<BignumWord>(carryTwice);
        carryTwice >>= 32;
    }
    // k + q lies in [q, 2q): it has bits or bits - 1 bits. With bit bits - 1
    // set it is the exponent; otherwise k + 2q, at least 2q >= 2^(bits - 1)
    // and below 2^bits, is. Selected by mask.
    const BignumWord top = once[(bits - 1) / 32 + 1] >> ((bits - 1) % 32) & 1;
    const BignumWord keepOnce = 0 - top;
    Bignum e = BignumAlloc(words);
    for (int32_t i = 1; i <= words; i++) {
        e[i] = (once[i] & keepOnce) | (twice[i] & ~keepOnce);
    }
    BignumRelease(twice);
    BignumRelease(once);
    return e;
}

unsigned char* DssSign(const DssKey* key, const unsigned char* data, int32_t dataLength, int32_t* length) {
    if (!IsCompleteKey(key) || dataLength < 0) {
        return nullptr;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    Bignum k = nullptr;
    Bignum kinv = nullptr;
    if (!DsaDeterministicK(key->q, key->x, digest, &k, &kinv)) {
        WipeMemory(digest, sizeof digest);
        return nullptr;
    }
    // g has order q, so g^(k + q) = g^k: the same r, with an exponent of
    // one length for every nonce.
    Bignum exponent = DsaFixedLengthExponent(k, key->q);
    Bignum gk = BignumPowMod(key->g, exponent, key->p);
    BignumRelease(exponent);
    Bignum r = BignumRemainder(gk, key->q);
    BignumRelease(gk);
    Bignum hash = BignumFromBigEndian(digest, 20);
    WipeMemory(digest, sizeof digest);
    Bignum xrh = BignumProductPlus(key->x, r, hash);
    Bignum s = BignumMulMod(kinv, xrh, key->q);
    BignumRelease(xrh);
    BignumRelease(hash);
    BignumRelease(kinv);
    BignumRelease(k);

    unsigned char* blob = AllocArrayOf<unsigned char>(kSignatureLength);
    int32_t at = PutString(blob, kSshDssName, kNameLength);
    StoreBigEndian32(blob + at, 40);
    at += 4;
    WriteTwentyBytes(blob + at, r);
    WriteTwentyBytes(blob + at + 20, s);
    BignumRelease(s);
    BignumRelease(r);
    if (length != nullptr) {
        *length = kSignatureLength;
    }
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
    Bignum r = BignumFromBigEndian(values, 20);
    Bignum s = BignumFromBigEndian(values + 20, 20);
    bool ok = false;
    if (!IsBignumZero(r) && !IsBignumZero(s) && BignumCompare(r, key->q) < 0 && BignumCompare(s, key->q) < 0) {
        Bignum w = BignumInverseMod(s, key->q);
        if (w != nullptr) {
            unsigned char digest[20];
            Sha1Once(data, static_cast<size_t>(dataLength), digest);
            Bignum hash = BignumFromBigEndian(digest, 20);
            Bignum u1 = BignumMulMod(hash, w, key->q);
            Bignum u2 = BignumMulMod(r, w, key->q);
            Bignum gu1 = BignumPowMod(key->g, u1, key->p);
            Bignum yu2 = BignumPowMod(key->y, u2, key->p);
            Bignum product = BignumMulMod(gu1, yu2, key->p);
            Bignum v = BignumRemainder(product, key->q);
            ok = BignumCompare(v, r) == 0;
            BignumRelease(v);
            BignumRelease(product);
            BignumRelease(yu2);
            BignumRelease(gu1);
            BignumRelease(u2);
            BignumRelease(u1);
            BignumRelease(hash);
            BignumRelease(w);
        }
    }
    BignumRelease(s);
    BignumRelease(r);
    return ok;
}
