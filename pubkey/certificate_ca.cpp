// Checking a certificate authority's signature with the CA key algorithms
// we have. A CA of another algorithm (a security key's, Ed448, ...) is not
// checked: the server that trusts the CA is the one that must.
#include <cstring>

#include "framework/base/memory.h"
#include "pubkey/certificate.h"
#include "pubkey/dss.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ed25519_key.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_verify_methods.h"
#include "pubkey/wire_encoding.h"

namespace {

const KeyAlgorithm* const kCaAlgorithms[] = {
    &kSshRsaAlgorithm,        &kSshDssAlgorithm,        &kEcdsaNistP256Algorithm,
    &kEcdsaNistP384Algorithm, &kEcdsaNistP521Algorithm, &kSshEd25519Algorithm,
};

const KeyAlgorithm* CaAlgorithmNamed(const unsigned char* name, int32_t length) {
    for (const KeyAlgorithm* algorithm : kCaAlgorithms) {
        if (std::strlen(algorithm->name) == static_cast<size_t>(length) &&
            std::memcmp(algorithm->name, name, static_cast<size_t>(length)) == 0) {
            return algorithm;
        }
    }
    return nullptr;
}

}  // namespace

bool CheckCertificateSignature(const unsigned char* caKey, int32_t caLength, const unsigned char* signature,
                               int32_t signatureLength, const unsigned char* signedData, int32_t signedLength,
                               bool* checked, CString* error) {
    *checked = false;
    WireCursor c = {caKey, caLength};
    int32_t nameLength = 0;
    const unsigned char* name = GetString(&c, &nameLength);
    if (name == nullptr) {
        *error = "its signature key does not read";
        return false;
    }
    const KeyAlgorithm* algorithm = CaAlgorithmNamed(name, nameLength);
    if (algorithm == nullptr) return true;
    *checked = true;
    void* key = algorithm->fromPublicBlob(caKey, caLength);
    bool canonical = false;
    if (key != nullptr) {
        int againLength = 0;
        unsigned char* again = algorithm->publicBlob(key, &againLength);
        canonical = again != nullptr && againLength == caLength &&
                    std::memcmp(again, caKey, static_cast<size_t>(caLength)) == 0;
        FreeMemory(again);
    }
    if (!canonical) {
        if (key != nullptr) algorithm->freeKey(key);
        *error = "its signature key does not read";
        return false;
    }
    // An RSA CA signs with any of the three methods, the newer ones by far
    // the most often; the table's own check knows "ssh-rsa" only.
    const bool verified =
        algorithm == &kSshRsaAlgorithm
            ? RsaVerifyAnyMethod(static_cast<const RsaKey*>(key), signature, signatureLength, signedData, signedLength)
            : algorithm->verifySignature(key, signature, signatureLength, signedData, signedLength) != 0;
    algorithm->freeKey(key);
    if (!verified) *error = "the CA signature does not verify";
    return verified;
}
