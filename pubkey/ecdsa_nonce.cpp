/*
 * Produces the deterministic nonces of RFC 6979 with an HMAC generator whose state is a key K and
 * a value V. EcdsaNonceBegin seeds both from the private scalar and the digest; each
 * EcdsaNonceNext then yields one candidate. The same inputs always give the same sequence, and the
 * generator is as secret as the private key.
 */
#include "pubkey/ecdsa_nonce.h"

#include <cstring>

#include "crypto/hmac.h"
#include "framework/base/memory.h"

namespace {

struct Piece {
    const unsigned char* bytes;
    size_t length;
};

// kLength is both the size of K and the size of the MAC, as K is itself an earlier output of the
// same hash.
template <typename Context, size_t kLength>
void MacWith(const unsigned char* key, const Piece* pieces, int count, unsigned char* out) {
    Context context;
    HmacSetup(&context, key, kLength);
    for (int i = 0; i < count; i++) HmacAdd(&context, pieces[i].bytes, pieces[i].length);
    unsigned char mac[kLength];
    HmacResult(&context, mac);
    std::memcpy(out, mac, kLength);  // out may be one of the pieces
    WipeMemory(mac, sizeof mac);
    WipeMemory(&context, sizeof context);
}

// out = HMAC_K(pieces...) with the curve's hash; the hash is public.
void Mac(const EcdsaNonceGenerator* generator, const Piece* pieces, int count, unsigned char* out) {
    switch (generator->curve->digestBytes) {
        case 32:
            MacWith<HmacSha256Context, 32>(generator->key, pieces, count, out);
            break;
        case 48:
            MacWith<HmacSha384Context, 48>(generator->key, pieces, count, out);
            break;
        default:
            MacWith<HmacSha512Context, 64>(generator->key, pieces, count, out);
            break;
    }
}

// K = HMAC_K(V || marker || extra...), V = HMAC_K(V).
void Step(EcdsaNonceGenerator* generator, unsigned char marker, const Piece* extra, int extraCount) {
    const size_t h = static_cast<size_t>(generator->curve->digestBytes);
    // Room for V, the marker and at most two extra pieces, the scalar and the digest when seeding.
    Piece pieces[4] = {{generator->value, h}, {&marker, 1}};
    for (int i = 0; i < extraCount; i++) pieces[2 + i] = extra[i];
    Mac(generator, pieces, 2 + extraCount, generator->key);
    Piece v = {generator->value, h};
    // Must come second: V is recomputed under the K just written.
    Mac(generator, &v, 1, generator->value);
}

}  // namespace

void EcdsaBitsToInt(const EcCurve* curve, const unsigned char* bits, int length, EcLimb* out) {
    const EcModulus* n = &curve->n;
    const int rlen = curve->fieldBytes;
    const int used = length < rlen ? length : rlen;
    EcFromBytes(n, out, bits, used);
    // Keep the leftmost nbits bits: shift right by the excess of the bytes
    // taken over nbits (at most 7 bits).
    const int excess = 8 * length > n->bits ? 8 * used - n->bits : 0;
    // For P-521, 66 of 128 generated bytes are used, so 528 - 521 = 7 bits are dropped; a 64-byte
    // digest has only 512 bits and is not shifted. The guard also avoids a shift by the full limb
    // width when excess is 0.
    if (excess > 0) {
        for (int i = 0; i < n->limbs; i++) {
            const EcLimb high = i + 1 < n->limbs ? out[i + 1] : 0;
            out[i] = (out[i] >> excess) | (high << (kEcLimbBits - excess));
        }
    }
}

void EcdsaDigestToScalar(const EcCurve* curve, const unsigned char* digest, int length, EcLimb* out) {
    EcdsaBitsToInt(curve, digest, length, out);
    // One subtraction is enough: the value is below 2^nbits and n is at least 2^(nbits-1), so it
    // is below 2n.
    EcReduceOnce(&curve->n, out, out);
}

void EcdsaNonceBegin(EcdsaNonceGenerator* generator, const EcCurve* curve, const EcLimb* d,
                     const unsigned char* digest, int length) {
    std::memset(generator, 0, sizeof *generator);
    generator->curve = curve;
    const size_t h = static_cast<size_t>(curve->digestBytes);
    std::memset(generator->value, 0x01, h);  // V = 0x01 0x01 ...; K = 0x00 0x00 ...
    // int2octets(d) and bits2octets(digest), rlen bytes each.
    unsigned char privateOctets[kEcMaxBytes];
    unsigned char digestOctets[kEcMaxBytes];
    EcResidue reduced;
    EcToBytes(&curve->n, privateOctets, curve->fieldBytes, d);
    EcdsaDigestToScalar(curve, digest, length, reduced);
    EcToBytes(&curve->n, digestOctets, curve->fieldBytes, reduced);
    const Piece seed[2] = {{privateOctets, static_cast<size_t>(curve->fieldBytes)},
                           {digestOctets, static_cast<size_t>(curve->fieldBytes)}};
    // Both rounds take the full seed and differ in the marker; the second runs on the K and V left
    // by the first.
    Step(generator, 0x00, seed, 2);
    Step(generator, 0x01, seed, 2);
    WipeMemory(privateOctets, sizeof privateOctets);
    WipeMemory(digestOctets, sizeof digestOctets);
    WipeMemory(reduced, sizeof reduced);
}

void EcdsaNonceNext(EcdsaNonceGenerator* generator, EcLimb* k) {
    const EcCurve* curve = generator->curve;
    const int h = curve->digestBytes;
    // A further call means the previous candidate was refused, so K and V are moved on first. The
    // first call uses the seeded state as it is.
    if (generator->candidates > 0) {
        Step(generator, 0x00, nullptr, 0);
    }
    generator->candidates++;
    // T = V1 || V2 || ... until it holds nbits bits.
    unsigned char t[2 * 64];
    int filled = 0;
    // One pass serves P-256 and P-384. P-521 needs two, since 512 bits fall short of 521, and that
    // fills all 128 bytes of t.
    while (8 * filled < curve->n.bits) {
        Piece v = {generator->value, static_cast<size_t>(h)};
        Mac(generator, &v, 1, generator->value);
        std::memcpy(t + filled, generator->value, static_cast<size_t>(h));
        filled += h;
    }
    // The candidate is cut to nbits but not reduced, so it can be 0 or at least n; the signing
    // step decides whether it counts.
    EcdsaBitsToInt(curve, t, filled, k);
    WipeMemory(t, sizeof t);
}
