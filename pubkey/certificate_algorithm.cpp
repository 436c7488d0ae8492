// The key algorithm tables of the certificate types: the certificate blob
// outside, the plain key's table inside for everything the key itself does.
#include <cstring>
#include <new>

#include "crypto/constant_time.h"
#include "framework/base/memory.h"
#include "pubkey/certified_key.h"
#include "pubkey/fingerprint.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

struct CertifiedKey {
    Certificate* certificate;  // owned; its publicKey is the public part
    unsigned char* blob;       // the certificate as given (owned)
    int32_t blobLength;
    void* key;                 // the certified key, complete or public only (owned, kind->plain's)
};

const KeyAlgorithm* PlainOf(const CertifiedKey* k) { return k->certificate->kind->plain; }

void ReleaseCertifiedKey(CertifiedKey* k) {
    if (k == nullptr) return;
    if (k->key != nullptr) PlainOf(k)->freeKey(k->key);
    ReleaseCertificate(k->certificate);
    FreeMemory(k->blob);
    FreeMemory(k);
}

// key (kind->plain's data, owned from now on) under the certificate; the
// certificate is taken over too.
CertifiedKey* NewCertifiedKey(Certificate* certificate, const unsigned char* blob, int32_t length, void* key) {
    CertifiedKey* k = AllocZeroedOf<CertifiedKey>();
    k->certificate = certificate;
    k->blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(length > 0 ? length : 1));
    if (length > 0) std::memcpy(k->blob, blob, static_cast<size_t>(length));
    k->blobLength = length;
    k->key = key;
    return k;
}

// A public-only copy of the certificate's key: fromPublicBlob of its blob.
void* CopyPublicKey(const Certificate* certificate) {
    return certificate->kind->plain->fromPublicBlob(certificate->plainBlob, certificate->plainLength);
}

void* FromCertificateBlob(const CertificateKind& kind, const unsigned char* blob, int length) {
    Certificate* certificate = ParseCertificate(blob, length, &kind, nullptr);
    if (certificate == nullptr) return nullptr;
    void* key = CopyPublicKey(certificate);
    if (key == nullptr) {
        ReleaseCertificate(certificate);
        return nullptr;
    }
    return NewCertifiedKey(certificate, blob, length, key);
}

// The certificate's key completed with privateBlob (the plain key's own
// private form): createKey checks every private number against the public
// ones, so a private key of another key is refused.
void* CreateCertifiedKey(const CertificateKind& kind, const unsigned char* publicBlob, int publicLength,
                         const unsigned char* privateBlob, int privateLength) {
    Certificate* certificate = ParseCertificate(publicBlob, publicLength, &kind, nullptr);
    if (certificate == nullptr) return nullptr;
    void* key = kind.plain->createKey(certificate->plainBlob, certificate->plainLength, privateBlob, privateLength);
    if (key == nullptr) {
        ReleaseCertificate(certificate);
        return nullptr;
    }
    return NewCertifiedKey(certificate, publicBlob, publicLength, key);
}

// The public strings of the certificate's key (its blob after the name),
// in the order the plain agent fields give them, then the private fields.
unsigned char* NewPlainAgentFields(const Certificate* certificate, const unsigned char* privateFields,
                                   int32_t privateLength, int32_t* length) {
    const CertificateKind& kind = *certificate->kind;
    WireCursor c = {certificate->plainBlob, certificate->plainLength};
    int32_t n = 0;
    GetString(&c, &n);  // the name
    const unsigned char* strings[8];
    int32_t lengths[8];
    for (int i = 0; i < kind.publicFields && i < 8; ++i) {
        strings[i] = c.position;
        GetString(&c, &n);
        lengths[i] = 4 + n;
    }
    const int32_t publicLength = certificate->plainLength - static_cast<int32_t>(strings[0] - certificate->plainBlob);
    const int32_t total = publicLength + privateLength;
    unsigned char* out = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total > 0 ? total : 1));
    int32_t at = 0;
    for (int i = 0; i < kind.publicFields; ++i) {
        const int from = kind.modulusFirst ? kind.publicFields - 1 - i : i;
        std::memcpy(out + at, strings[from], static_cast<size_t>(lengths[from]));
        at += lengths[from];
    }
    if (privateLength > 0) std::memcpy(out + at, privateFields, static_cast<size_t>(privateLength));
    *length = at + privateLength;
    return out;
}

// OpenSSH's ssh-add repeats an Ed25519 certificate's point before the 64
// bytes (string point, string seed and point); the certificate format
// gives the 64 bytes alone. When the strings at the cursor are exactly the
// key fields of the certificate (in its order), they are skipped, so both
// forms are read. RSA is left alone (its agent fields name n first, and
// ssh-add sends d, iqmp, p, q); a private field that happened to equal the
// public ones would still have to pass the check against the public key.
void SkipRepeatedPublicFields(const CertificateKind& kind, const unsigned char* blob, int32_t blobLength,
                              WireCursor* cursor) {
    if (kind.modulusFirst) return;
    WireCursor certificate = {blob, blobLength};
    WireCursor at = *cursor;
    int32_t n = 0;
    if (!GetString(&certificate, &n) || !GetString(&certificate, &n)) return;  // type name, nonce
    for (int i = 0; i < kind.publicFields; ++i) {
        int32_t publicLength = 0, length = 0;
        const unsigned char* field = GetString(&certificate, &publicLength);
        // The length first: where the private fields follow at once, their
        // first length differs (Ed25519: 64 bytes, not 32), and the secret
        // bytes are never compared.
        if (field == nullptr || at.remaining < 4 || UnsignedToInt(LoadBigEndian32(at.position)) != publicLength) {
            return;
        }
        const unsigned char* given = GetString(&at, &length);
        if (given == nullptr || !ConstantTimeEqual(given, field, static_cast<size_t>(length))) return;
    }
    *cursor = at;
}

void* CertifiedFromAgentFields(const CertificateKind& kind, WireCursor* cursor) {
    WireCursor attempt = *cursor;
    int32_t blobLength = 0;
    const unsigned char* blob = GetString(&attempt, &blobLength);
    if (blob == nullptr) return nullptr;
    SkipRepeatedPublicFields(kind, blob, blobLength, &attempt);
    const unsigned char* privateStart = attempt.position;
    for (int i = 0; i < kind.privateFields; ++i) {
        int32_t n = 0;
        if (!GetString(&attempt, &n)) return nullptr;
    }
    const int32_t privateLength = static_cast<int32_t>(attempt.position - privateStart);
    Certificate* certificate = ParseCertificate(blob, blobLength, &kind, nullptr);
    if (certificate == nullptr) return nullptr;

    int32_t fieldsLength = 0;
    unsigned char* fields = NewPlainAgentFields(certificate, privateStart, privateLength, &fieldsLength);
    WireCursor plainCursor = {fields, fieldsLength};
    void* read = kind.plain->fromAgentFields(&plainCursor);
    const bool whole = read != nullptr && plainCursor.remaining == 0;
    WipeMemory(fields, static_cast<size_t>(fieldsLength));
    FreeMemory(fields);
    void* key = nullptr;
    if (whole) {
        // Through createKey, which checks the private numbers against the
        // certificate's public ones, as a key file's are.
        int privateBlobLength = 0;
        unsigned char* privateBlob = kind.plain->privateBlob(read, &privateBlobLength);
        if (privateBlob != nullptr) {
            key = kind.plain->createKey(certificate->plainBlob, certificate->plainLength, privateBlob,
                                        privateBlobLength);
            WipeMemory(privateBlob, static_cast<size_t>(privateBlobLength));
            FreeMemory(privateBlob);
        }
    }
    if (read != nullptr) kind.plain->freeKey(read);
    if (key == nullptr) {
        ReleaseCertificate(certificate);
        return nullptr;
    }
    *cursor = attempt;
    return NewCertifiedKey(certificate, blob, blobLength, key);
}

int CertifiedBlobBits(const CertificateKind& kind, const unsigned char* blob, int length) {
    Certificate* certificate = ParseCertificate(blob, length, &kind, nullptr);
    if (certificate == nullptr) return -1;
    const int bits = kind.plain->publicBlobBits(certificate->plainBlob, certificate->plainLength);
    ReleaseCertificate(certificate);
    return bits;
}

template <int K>
struct KindEntries {
    static const CertificateKind& Kind() { return kCertificateKinds[K]; }
    static void* FromPublicBlob(const unsigned char* blob, int length) { return FromCertificateBlob(Kind(), blob, length); }
    static void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                           int privateLength) {
        return CreateCertifiedKey(Kind(), publicBlob, publicLength, privateBlob, privateLength);
    }
    static void* FromAgentFields(WireCursor* cursor) { return CertifiedFromAgentFields(Kind(), cursor); }
    static int PublicBlobBits(const unsigned char* blob, int length) { return CertifiedBlobBits(Kind(), blob, length); }
};

CertifiedKey* AsCertified(void* keyData) { return static_cast<CertifiedKey*>(keyData); }

void FreeKey(void* keyData) { ReleaseCertifiedKey(AsCertified(keyData)); }

char* FormatHex(void* keyData) { return PlainOf(AsCertified(keyData))->formatHex(AsCertified(keyData)->key); }

unsigned char* PublicBlob(void* keyData, int* length) {
    const CertifiedKey* k = AsCertified(keyData);
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(k->blobLength > 0 ? k->blobLength : 1));
    if (k->blobLength > 0) std::memcpy(blob, k->blob, static_cast<size_t>(k->blobLength));
    if (length != nullptr) *length = k->blobLength;
    return blob;
}

unsigned char* PrivateBlob(void* keyData, int* length) {
    return PlainOf(AsCertified(keyData))->privateBlob(AsCertified(keyData)->key, length);
}

// string certificate blob, then the plain agent fields after the public ones.
int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
    const CertifiedKey* k = AsCertified(keyData);
    const CertificateKind& kind = *k->certificate->kind;
    const int plainNeeded = kind.plain->toAgentFields(k->key, nullptr, 0);
    if (plainNeeded <= 0) return 0;
    unsigned char* plain = AllocArrayOf<unsigned char>(static_cast<uint32_t>(plainNeeded));
    const int written = kind.plain->toAgentFields(k->key, plain, plainNeeded);
    WireCursor c = {plain, written};
    bool ok = written == plainNeeded;
    for (int i = 0; ok && i < kind.publicFields; ++i) {
        int32_t n = 0;
        ok = GetString(&c, &n) != nullptr;
    }
    int result = 0;
    if (ok) {
        const int needed = 4 + k->blobLength + c.remaining;
        if (out == nullptr || capacity < needed) {
            result = needed;
        } else {
            const int32_t at = PutString(out, k->blob, k->blobLength);
            std::memcpy(out + at, c.position, static_cast<size_t>(c.remaining));
            result = needed;
        }
    }
    WipeMemory(plain, static_cast<size_t>(plainNeeded));
    FreeMemory(plain);
    return result;
}

char* Fingerprint(void* keyData) {
    const CertifiedKey* k = AsCertified(keyData);
    const Certificate* certificate = k->certificate;
    const int bits = PlainOf(k)->publicBlobBits(certificate->plainBlob, certificate->plainLength);
    return FormatBlobFingerprint(certificate->kind->name, bits, certificate->plainBlob, certificate->plainLength);
}

int VerifySignature(void* keyData, const unsigned char* signature, int signatureLength, const unsigned char* data,
                    int dataLength) {
    return PlainOf(AsCertified(keyData))->verifySignature(AsCertified(keyData)->key, signature, signatureLength,
                                                          data, dataLength);
}

// The plain key's signature, with its digest choice where it has one (RSA's
// flags).
unsigned char* Sign(void* keyData, const unsigned char* data, int dataLength, SignatureHash hash, int* length) {
    return PlainOf(AsCertified(keyData))->sign(AsCertified(keyData)->key, data, dataLength, hash, length);
}

template <int K>
constexpr KeyAlgorithm TableOf(const char* name, const char* label) {
    return KeyAlgorithm{KindEntries<K>::FromPublicBlob, FreeKey,         FormatHex,
                        PublicBlob,                     PrivateBlob,     KindEntries<K>::CreateKey,
                        KindEntries<K>::FromAgentFields, ToAgentFields,  KindEntries<K>::PublicBlobBits,
                        Fingerprint,                    VerifySignature, Sign,
                        name,                           label};
}

}  // namespace

const KeyAlgorithm kSshRsaCertAlgorithm = TableOf<0>("ssh-rsa-cert-v01@openssh.com", "RSA-CERT");
const KeyAlgorithm kSshDssCertAlgorithm = TableOf<1>("ssh-dss-cert-v01@openssh.com", "DSA-CERT");
const KeyAlgorithm kEcdsaNistP256CertAlgorithm = TableOf<2>("ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-CERT");
const KeyAlgorithm kEcdsaNistP384CertAlgorithm = TableOf<3>("ecdsa-sha2-nistp384-cert-v01@openssh.com", "ECDSA-CERT");
const KeyAlgorithm kEcdsaNistP521CertAlgorithm = TableOf<4>("ecdsa-sha2-nistp521-cert-v01@openssh.com", "ECDSA-CERT");
const KeyAlgorithm kSshEd25519CertAlgorithm = TableOf<5>("ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT");

const CertificateKind* CertificateKindOfAlgorithm(const KeyAlgorithm* algorithm) {
    for (int i = 0; i < kCertificateKindCount; ++i) {
        if (kCertificateKinds[i].certified == algorithm) return &kCertificateKinds[i];
    }
    return nullptr;
}

const Certificate* CertificateOfKey(const KeyAlgorithm* algorithm, const void* keyData) {
    if (CertificateKindOfAlgorithm(algorithm) == nullptr || keyData == nullptr) return nullptr;
    return static_cast<const CertifiedKey*>(keyData)->certificate;
}

void* NewPlainKeyOfCertified(const KeyAlgorithm* algorithm, const void* keyData, const KeyAlgorithm** plain) {
    const CertificateKind* kind = CertificateKindOfAlgorithm(algorithm);
    if (kind == nullptr || keyData == nullptr) return nullptr;
    const CertifiedKey* k = static_cast<const CertifiedKey*>(keyData);
    int privateLength = 0;
    unsigned char* privateBlob = kind->plain->privateBlob(k->key, &privateLength);
    void* copy = privateBlob != nullptr
                     ? kind->plain->createKey(k->certificate->plainBlob, k->certificate->plainLength, privateBlob,
                                              privateLength)
                     : CopyPublicKey(k->certificate);
    if (privateBlob != nullptr) {
        WipeMemory(privateBlob, static_cast<size_t>(privateLength));
        FreeMemory(privateBlob);
    }
    if (copy != nullptr) *plain = kind->plain;
    return copy;
}
