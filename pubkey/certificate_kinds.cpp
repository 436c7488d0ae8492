// The certificate families we read, with the shape of their key fields.
#include <cstring>

#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/dss.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ed25519_key.h"
#include "pubkey/rsa.h"

const CertificateKind kCertificateKinds[] = {
    // e, n in the blob; n, e, d, iqmp, p, q in an agent add.
    {"ssh-rsa-cert-v01@openssh.com", &kSshRsaAlgorithm, &kSshRsaCertAlgorithm, 2, 4, true},
    // p, q, g, y; then x.
    {"ssh-dss-cert-v01@openssh.com", &kSshDssAlgorithm, &kSshDssCertAlgorithm, 4, 1, false},
    // curve, point; then d.
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", &kEcdsaNistP256Algorithm, &kEcdsaNistP256CertAlgorithm, 2, 1, false},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", &kEcdsaNistP384Algorithm, &kEcdsaNistP384CertAlgorithm, 2, 1, false},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", &kEcdsaNistP521Algorithm, &kEcdsaNistP521CertAlgorithm, 2, 1, false},
    // the point; then the 64 bytes of seed and point.
    {"ssh-ed25519-cert-v01@openssh.com", &kSshEd25519Algorithm, &kSshEd25519CertAlgorithm, 1, 1, false},
};
const int kCertificateKindCount = sizeof kCertificateKinds / sizeof kCertificateKinds[0];

const CertificateKind* FindCertificateKind(const unsigned char* name, int32_t length) {
    if (name == nullptr || length < 0) return nullptr;
    for (const CertificateKind& kind : kCertificateKinds) {
        if (std::strlen(kind.name) == static_cast<size_t>(length) &&
            std::memcmp(kind.name, name, static_cast<size_t>(length)) == 0) {
            return &kind;
        }
    }
    return nullptr;
}

bool IsCertificateTypeName(const char* text) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    for (const char* suffix : {"-cert-v01@openssh.com", "-cert-v00@openssh.com"}) {
        const size_t n = std::strlen(suffix);
        if (length > n && std::strcmp(text + length - n, suffix) == 0) return true;
    }
    return false;
}
