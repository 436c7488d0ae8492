/*
 * Builds Keyferry numbers and keys from the vectors' hex text, passing each field through
 * BignumFromHex; iqmp is taken from the vector, not computed.
 */
#include "tests/support/vector_keys.h"

#include <vector>

#include "tests/support/hex.h"
#include "tests/support/key_vectors.h"
#include "framework/base/memory.h"

Bignum BignumFromHex(const char* hex) {
    // An odd digit count gets a leading zero: "10001" gives the bytes 01 00 01, where plain
    // pairing would give 10 00 and drop the last digit.
    std::vector<unsigned char> bytes = NumberFromHex(hex);
    return BignumFromBigEndian(bytes.data(), static_cast<int32_t>(bytes.size()));
}

RsaKey* RsaKeyFromVector(const RsaVector& v) {
    RsaKey* key = AllocZeroedOf<RsaKey>();
    key->modulus = BignumFromHex(v.n);
    key->exponent = BignumFromHex(v.e);
    key->privateExponent = BignumFromHex(v.d);
    key->p = BignumFromHex(v.p);
    key->q = BignumFromHex(v.q);
    key->iqmp = BignumFromHex(v.iqmp);
    return key;
}

DssKey* DssKeyFromVector(const DsaVector& v) {
    DssKey* key = AllocZeroedOf<DssKey>();
    key->p = BignumFromHex(v.p);
    key->q = BignumFromHex(v.q);
    key->g = BignumFromHex(v.g);
    key->y = BignumFromHex(v.y);
    key->x = BignumFromHex(v.x);
    return key;
}
