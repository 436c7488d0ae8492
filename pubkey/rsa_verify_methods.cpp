/*
 * Checks an RSA signature whose blob itself says which of three hash methods made it. The blob is
 * split into a method name and the signature number s; the name selects both the digest of the
 * data and the padding. The padded message is then rebuilt from that digest and compared with s
 * raised to the public exponent. Malformed input, an unknown name and a mismatch all end in the
 * same false.
 */
#include "pubkey/rsa_verify_methods.h"

#include <cstring>

#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/key_numbers.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// The method named by the signature blob, its digest of data in digest.
const RsaPkcs1Method* DigestForMethod(const unsigned char* name, int32_t nameLength, const unsigned char* data,
                                      int32_t dataLength, unsigned char digest[64]) {
    // Supporting another method takes an entry here and a branch below, because the last branch
    // hashes with SHA-512 whatever is left over.
    const RsaPkcs1Method* const methods[] = {&kRsaSha1Method, &kRsaSha256Method, &kRsaSha512Method};
    for (const RsaPkcs1Method* method : methods) {
        // Lengths are compared first, so memcmp never reads past the name, which has no
        // terminator.
        if (static_cast<size_t>(nameLength) != std::strlen(method->name) ||
            std::memcmp(name, method->name, static_cast<size_t>(nameLength)) != 0) {
            continue;
        }
        // method points at one of the table's own entries, so comparing addresses is enough to
        // choose the hash.
        if (method == &kRsaSha1Method) {
            Sha1Once(data, static_cast<size_t>(dataLength), digest);
        } else if (method == &kRsaSha256Method) {
            Sha256Once(data, static_cast<size_t>(dataLength), digest);
        } else {
            Sha512Once(data, static_cast<size_t>(dataLength), digest);
        }
        return method;
    }
    return nullptr;
}

}  // namespace

bool RsaVerifyAnyMethod(const RsaKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength) {
    if (key == nullptr || key->exponent == nullptr || !IsModulusAboveOne(key->modulus) || signature == nullptr ||
        signatureLength < 0 || dataLength < 0 || (data == nullptr && dataLength > 0)) {
        return false;
    }
    WireCursor cursor = {signature, signatureLength};
    int32_t nameLength = 0;
    const unsigned char* name = GetString(&cursor, &nameLength);
    int32_t sLength = 0;
    const unsigned char* sBytes = name ? GetString(&cursor, &sLength) : nullptr;
    // Bytes left after s make the blob malformed, even when s itself would verify.
    if (sBytes == nullptr || cursor.remaining != 0) return false;
    unsigned char digest[64];
    const RsaPkcs1Method* method = DigestForMethod(name, nameLength, data, dataLength, digest);
    // digest was not written in this case, so it must not be used past this point.
    if (method == nullptr) return false;
    BignumOwner s(BignumFromBigEndian(sBytes, sLength));
    // Keeps s to a single form: s + n would give the same power as s.
    if (BignumCompare(s.Get(), key->modulus) >= 0) return false;
    // Null when the modulus is too short for the method's padding.
    BignumOwner expected(RsaPkcs1Message(key->modulus, *method, digest));
    if (!expected) return false;
    BignumOwner m(BignumPowMod(s.Get(), key->exponent, key->modulus));
    return BignumCompare(m.Get(), expected.Get()) == 0;
}
