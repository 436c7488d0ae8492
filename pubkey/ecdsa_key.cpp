/*
 * Builds, completes and destroys ECDSA key records. A record starts as a validated public key, and
 * a private scalar is added only after it has been multiplied out and compared with the stored
 * point. Secret intermediates are wiped on the way.
 */
#include <cstring>

#include "pubkey/ec_field_ops.h"
#include "pubkey/ecdsa.h"
#include "framework/base/memory.h"

EcdsaKey* NewEcdsaPublicKey(const EcCurve* curve, const unsigned char* point, int32_t length) {
    EcPoint q;
    if (curve == nullptr || !EcDecodePoint(curve, point, length, &q)) {
        return nullptr;
    }
    // Zeroed memory makes the record public-only from the start: hasPrivate is false and d is 0.
    EcdsaKey* key = AllocZeroedOf<EcdsaKey>();
    key->curve = curve;
    std::memcpy(key->point, point, static_cast<size_t>(length));
    key->q = q;
    return key;
}

bool EcdsaSetPrivateScalar(EcdsaKey* key, const unsigned char* bytes, int32_t length) {
    const EcCurve* curve = key->curve;
    const EcModulus* n = &curve->n;
    if (bytes == nullptr || length < 0) {
        return false;
    }
    // Leading zero bytes (an mpint's sign byte among them) carry nothing.
    while (length > curve->fieldBytes && bytes[0] == 0) {
        bytes++;
        length--;
    }
    if (length > curve->fieldBytes) {
        return false;
    }
    EcResidue d;
    EcFromBytes(n, d, bytes, length);
    // Both tests give masks, so d = 0 and d >= n are told apart from valid values without a branch
    // for each.
    const EcLimb inRange = ~EcIsZeroMask(n, d) & EcLessMask(n, d, n->m);
    bool matches = false;
    if (inRange) {
        EcPoint product;
        EcResidue x, y;
        EcBaseMultiply(curve, &product, d);
        EcPointAffine(curve, &product, x, y);
        unsigned char encoded[kEcMaxPointBytes];
        EcEncodePoint(curve, x, y, encoded);
        const int pointBytes = 1 + 2 * curve->fieldBytes;
        unsigned char differ = 0;
        // Differences are gathered over the whole encoding, with no early exit at the first
        // mismatch.
        for (int i = 0; i < pointBytes; i++) differ |= encoded[i] ^ key->point[i];
        matches = differ == 0;
        WipeMemory(&product, sizeof product);
        WipeMemory(x, sizeof x);
        WipeMemory(y, sizeof y);
        WipeMemory(encoded, sizeof encoded);
    }
    if (matches) {
        std::memcpy(key->d, d, sizeof d);
        key->hasPrivate = true;
    }
    WipeMemory(d, sizeof d);
    // Clears what the curve arithmetic left on the stack, so it must follow the last use of d
    // there.
    EcWipeStack();
    return matches;
}

void ReleaseEcdsaKey(EcdsaKey* key) {
    if (key == nullptr) {
        return;
    }
    WipeMemory(key, sizeof *key);
    FreeMemory(key);
}
