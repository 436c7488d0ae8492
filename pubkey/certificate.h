// OpenSSH certificates ("ssh-ed25519-cert-v01@openssh.com" and the other
// four families): the kinds we read and a certificate's fields, parsed
// strictly from its blob.
//
// A certificate blob is: string type name, string nonce, the key's public
// fields (as in the key's own blob, after its name), uint64 serial, uint32
// type (1 user, 2 host), string key id, string valid principals (strings
// packed inside), uint64 valid after, uint64 valid before, string critical
// options, string extensions (both name/data pairs in strictly ascending
// name order), string reserved, string signature key, string signature
// (over every byte before it). Nothing may follow.
#ifndef KEYFERRY_PUBKEY_CERTIFICATE_H
#define KEYFERRY_PUBKEY_CERTIFICATE_H

#include <cstdint>

#include "framework/base/cstring.h"
#include "pubkey/key_algorithm.h"

// One certificate family: its type name, the plain key's algorithm and the
// shape of the key's fields.
struct CertificateKind {
    const char* name;              // "ssh-ed25519-cert-v01@openssh.com", ...
    const KeyAlgorithm* plain;     // the certified key's own table
    const KeyAlgorithm* certified; // the certificate's table (certified_key.h)
    int publicFields;   // strings of the key's public part in the blob
    int privateFields;  // strings of private fields after the blob in an agent add
    bool modulusFirst;  // the plain agent fields give the public strings in reverse (RSA: n before e)
};

extern const CertificateKind kCertificateKinds[];
extern const int kCertificateKindCount;

// The kind named by name[0..length-1] exactly, or null.
const CertificateKind* FindCertificateKind(const unsigned char* name, int32_t length);

// True when text names a certificate type by its form ("...-cert-v01@openssh.com"
// or "...-cert-v00@openssh.com"), whether we read it or not.
bool IsCertificateTypeName(const char* text);

constexpr uint32_t kUserCertificate = 1;
constexpr uint32_t kHostCertificate = 2;
// "valid before" of a certificate that does not expire.
constexpr uint64_t kCertificateForever = 0xffffffffffffffffull;

// A parsed certificate: what is shown of it and the key it certifies.
struct Certificate {
    const CertificateKind* kind;
    unsigned char* plainBlob;  // the certified key's own public blob (owned)
    int32_t plainLength;
    void* publicKey;           // that key's public part, kind->plain's key data (owned)
    uint64_t serial;
    uint32_t type;             // kUserCertificate or kHostCertificate
    CString keyId;             // control characters shown as '?'
    CStringArray principals;   // each shown as keyId is
    uint64_t validAfter;       // seconds since 1970
    uint64_t validBefore;
    CString caAlgorithm;       // the signature key's algorithm name
    bool caVerified;           // the CA's algorithm is ours and its signature verified
};

// Parses blob[0..length-1] as a certificate. With expected non-null the
// blob must be of that kind. Every field must be present and well formed,
// with nothing after the signature; the key's fields must be in the form
// its own blob would give them (canonical numbers), the signature key must
// not be a certificate, and when its algorithm is one of ours (ssh-rsa with
// "ssh-rsa", "rsa-sha2-256" or "rsa-sha2-512" signatures, ssh-dss, the
// three ECDSA curves, ssh-ed25519) the signature must verify. Returns a new
// record (ReleaseCertificate), or null with the reason in *error ("unknown
// certificate type NAME", "the certificate ends within its key id", "the
// CA signature does not verify", ...). Reads nothing outside the blob.
Certificate* ParseCertificate(const unsigned char* blob, int32_t length, const CertificateKind* expected,
                              CString* error);

// Releases the record and all it owns; null does nothing.
void ReleaseCertificate(Certificate* certificate);

// Whether the CA's signature verifies: *checked is set when the signature
// key's algorithm is one of ours; then the result says whether it
// verified (the key must also read, canonically). With an algorithm we do
// not have, *checked is false and the result true. error receives the
// reason of a false result.
bool CheckCertificateSignature(const unsigned char* caKey, int32_t caLength, const unsigned char* signature,
                               int32_t signatureLength, const unsigned char* signedData, int32_t signedLength,
                               bool* checked, CString* error);

// "2027-01-05 10:00" (UTC) for a time in seconds since 1970; "forever" for
// kCertificateForever (and any time past year 9999). out must hold 32
// characters.
void FormatCertificateTime(uint64_t seconds, char out[32]);

// Where a time (seconds since 1970) stands against the certificate's
// validity: valid after <= now < valid before.
enum CertificateValidity {
    kCertificateValid,
    kCertificateNotYetValid,
    kCertificateExpired,
};
CertificateValidity CertificateValidityAt(const Certificate* certificate, uint64_t now);

// The validity for a key list: "valid until 2036-01-01 00:00", "valid
// forever", "expired 2027-01-05 10:00" or "not valid before 2027-01-05
// 10:00". out must hold 64 characters.
void FormatCertificateValidity(const Certificate* certificate, uint64_t now, char out[64]);

#endif
