/*
 * Holds the table of key algorithms and looks them up by exact name, through a pointer that tests
 * can aim at another list.
 */
#include "agent/key_algorithms.h"

#include <atomic>
#include <cstring>

#include "pubkey/certified_key.h"
#include "pubkey/dss.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ed25519_key.h"
#include "pubkey/rsa.h"

const KeyAlgorithm* const kKeyAlgorithms[] = {
    &kSshRsaAlgorithm,
    &kSshDssAlgorithm,
    &kEcdsaNistP256Algorithm,
    &kEcdsaNistP384Algorithm,
    &kEcdsaNistP521Algorithm,
    &kSshEd25519Algorithm,
    // Certificates of those keys (certified_key.h).
    &kSshRsaCertAlgorithm,
    &kSshDssCertAlgorithm,
    &kEcdsaNistP256CertAlgorithm,
    &kEcdsaNistP384CertAlgorithm,
    &kEcdsaNistP521CertAlgorithm,
    &kSshEd25519CertAlgorithm,
    nullptr,
};

namespace {

// Atomic, so a lookup sees either the old list or the new one.
std::atomic<const KeyAlgorithm* const*> g_keyAlgorithmList{kKeyAlgorithms};

}  // namespace

const KeyAlgorithm* FindKeyAlgorithm(const char* name) {
    if (!name) return nullptr;
    // The pointer is loaded once, so one walk stays within one list.
    for (const KeyAlgorithm* const* a = g_keyAlgorithmList.load(); *a; ++a) {
        if (std::strcmp((*a)->name, name) == 0) return *a;
    }
    return nullptr;
}

const KeyAlgorithm* const* SetKeyAlgorithmListForTesting(const KeyAlgorithm* const* list) {
    // The previous list is returned so that a test can put it back.
    return g_keyAlgorithmList.exchange(list ? list : kKeyAlgorithms);
}
