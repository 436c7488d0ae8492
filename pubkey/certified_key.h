// The key algorithm tables of certificates: a certified key is served under
// its certificate's blob and signs with its own key, as the plain algorithm
// does. Its key data is a CertifiedKey.
#ifndef KEYFERRY_PUBKEY_CERTIFIED_KEY_H
#define KEYFERRY_PUBKEY_CERTIFIED_KEY_H

#include "pubkey/certificate.h"
#include "pubkey/key_algorithm.h"

// Tables named after the certificate types. Their entries:
//   fromPublicBlob, publicBlobBits: the certificate blob (ParseCertificate);
//     the bits are the certified key's;
//   publicBlob: the certificate blob as it was given;
//   createKey: the certificate blob and the plain key's private blob (a
//     certified PPK file's private lines);
//   fromAgentFields: string certificate blob, then only the private fields
//     (RSA d, iqmp, p, q; DSA x; ECDSA d; Ed25519 the 64 bytes), which must
//     be those of the certificate's key; also with the key's public fields
//     repeated before them, as OpenSSH's ssh-add sends an Ed25519
//     certificate; toAgentFields writes the first form;
//   privateBlob, formatHex, sign, verifySignature: the plain
//     key's (the signatures are the plain algorithm's);
//   fingerprint: the certificate type, the bits and the MD5 of the plain
//     key's blob.
extern const KeyAlgorithm kSshRsaCertAlgorithm;
extern const KeyAlgorithm kSshDssCertAlgorithm;
extern const KeyAlgorithm kEcdsaNistP256CertAlgorithm;
extern const KeyAlgorithm kEcdsaNistP384CertAlgorithm;
extern const KeyAlgorithm kEcdsaNistP521CertAlgorithm;
extern const KeyAlgorithm kSshEd25519CertAlgorithm;

// The certificate's kind when algorithm is one of the tables above, else null.
const CertificateKind* CertificateKindOfAlgorithm(const KeyAlgorithm* algorithm);

// The parsed certificate of key data of one of those tables; null for any
// other algorithm. Owned by the key data.
const Certificate* CertificateOfKey(const KeyAlgorithm* algorithm, const void* keyData);

// New key data of the certified key alone, complete when the certified key
// is (a copy; released with (*plain)->freeKey), its table in *plain. Null
// for any other algorithm, or when the copy cannot be made.
void* NewPlainKeyOfCertified(const KeyAlgorithm* algorithm, const void* keyData, const KeyAlgorithm** plain);

#endif
