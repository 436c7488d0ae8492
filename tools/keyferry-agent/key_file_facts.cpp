#include "tools/keyferry-agent/key_file_facts.h"

#include <string.h>

#include "agent/key_algorithms.h"
#include "crypto/base64.h"
#include "framework/base/memory.h"
#include "keyfiles/key_file_summary.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/fingerprint.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

const char kConvertCommand[] = "puttygen FILE -O private -o FILE.ppk";

bool IsSupportedAlgorithm(const std::string& name) { return FindKeyAlgorithm(name.c_str()) != nullptr; }

// "RSA, DSA, ECDSA and ED25519": the key types of the key algorithm
// tables, each once (their certificates are named apart).
CString SupportedTypes() {
    std::string labels[16];
    int count = 0;
    for (const KeyAlgorithm* const* a = kKeyAlgorithms; *a && count < 16; ++a) {
        if (CertificateKindOfAlgorithm(*a)) continue;
        const std::string label = (*a)->label;
        bool seen = false;
        for (int i = 0; i < count; ++i) seen = seen || labels[i] == label;
        if (!seen) labels[count++] = label;
    }
    CString text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += i == count - 1 ? " and " : ", ";
        text += labels[i].c_str();
    }
    return text;
}

// Comments are shown on one line: control characters become '?'.
CString Printable(const char* text) {
    CString out;
    for (const char* p = text ? text : ""; *p; ++p) {
        out += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    }
    return out;
}

bool StartsWith(const unsigned char* data, int length, const char* prefix) {
    const size_t n = strlen(prefix);
    return size_t(length) >= n && memcmp(data, prefix, n) == 0;
}

// The key type inside an OpenSSH-format private key ("openssh-key-v1"):
// the public key's algorithm name, which is stored unencrypted.
std::string OpenSshKeyType(const unsigned char* data, int length) {
    // Base64 text after the first line, line ends skipped, enough for the
    // header and the public key's name.
    const unsigned char* p = static_cast<const unsigned char*>(memchr(data, '\n', size_t(length)));
    if (!p) return "";
    const unsigned char* end = data + length;
    std::string decoded;
    char group[4];
    int used = 0;
    for (++p; p < end && decoded.size() < 256 && *p != '-'; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        group[used++] = char(*p);
        if (used == 4) {
            unsigned char bytes[3];
            int n = Base64DecodeQuad(group, bytes);
            if (n == 0) return "";
            decoded.append(reinterpret_cast<char*>(bytes), size_t(n));
            used = 0;
        }
    }
    static const char kMagic[] = "openssh-key-v1";  // with its zero byte
    if (decoded.size() < sizeof kMagic || memcmp(decoded.data(), kMagic, sizeof kMagic) != 0) return "";
    WireCursor cursor = {reinterpret_cast<const unsigned char*>(decoded.data()) + sizeof kMagic,
                         int32_t(decoded.size() - sizeof kMagic)};
    int32_t n = 0;
    for (int i = 0; i < 3; ++i) {  // cipher, key derivation, its options
        if (!GetString(&cursor, &n)) return "";
    }
    if (cursor.remaining < 4) return "";
    cursor.position += 4;  // key count
    cursor.remaining -= 4;
    const unsigned char* publicKey = GetString(&cursor, &n);
    if (!publicKey) return "";
    WireCursor inner = {publicKey, n};
    const unsigned char* name = GetString(&inner, &n);
    return name ? std::string(reinterpret_cast<const char*>(name), size_t(n)) : "";
}

// Converting such a key changes nothing; a new key of a type we read does.
const char kNewKeyCommand[] = "puttygen -t ed25519 -o NEW.ppk";

CString UnsupportedAlgorithmHint(const std::string& name) {
    CString hint;
    if (IsCertificateTypeName(name.c_str())) {
        // A certificate of a key type we do not have (a security key's,
        // Ed448's): certify a key of ours instead.
        hint.Format("it holds a %s certificate; certificates of %s keys are read: make a key with %s, "
                    "have the CA certify its public key and put the certificate into it with "
                    "puttygen NEW.ppk --certificate NEW-cert.pub -o NEW-cert.ppk",
                    Printable(name.c_str()).GetString(), SupportedTypes().GetString(), kNewKeyCommand);
        return hint;
    }
    hint.Format("it holds an %s key; only %s keys are supported: make one with %s "
                "(and put its public key on the servers)",
                Printable(name.c_str()).GetString(), SupportedTypes().GetString(), kNewKeyCommand);
    return hint;
}

}  // namespace

// The SHA-256 fingerprint of a blob, as text.
CString Sha256Text(const unsigned char* bytes, int32_t length) {
    char text[kSha256FingerprintLength + 1];
    WriteBlobSha256Fingerprint(bytes, length, text);
    return CString(text);
}

bool ReadKeyFileFacts(const unsigned char* data, int length, KeyFileFacts* facts) {
    KeyFileSummary summary;
    const char* error = nullptr;
    if (!ReadKeyFileSummary(data, length, &summary, &error)) return false;
    facts->ssh1 = summary.type == kKeyFileSsh1;
    facts->encrypted = summary.encryption != kKeyFilePlain;
    facts->publicForm.assign(reinterpret_cast<char*>(summary.publicBlob), size_t(summary.publicLength));
    if (facts->ssh1) {
        RsaKey key{};
        if (ReadSsh1PublicKey(summary.publicBlob, summary.publicLength, &key, kRsaExponentFirst) < 0) {
            ReleaseRsaKeyFields(&key);
            ReleaseKeyFileSummary(&summary);
            return false;
        }
        char sha256[kSha256FingerprintLength + 1];
        Ssh1Sha256Fingerprint(&key, sha256);
        facts->description.Format("%ld %s %s (RSA1)", static_cast<long>(key.bits), sha256,
                                  Printable(summary.comment).GetString());
        ReleaseRsaKeyFields(&key);
        ReleaseKeyFileSummary(&summary);
        return true;
    }
    const KeyAlgorithm* algorithm = summary.algorithm;
    const int bits = algorithm ? algorithm->publicBlobBits(summary.publicBlob, summary.publicLength) : -1;
    // A certificate is fingerprinted over its key, as ssh-keygen -l does.
    // One that does not parse is refused here, before any passphrase is
    // asked for (RefusedKeyFileHint says why).
    const CertificateKind* kind = CertificateKindOfAlgorithm(algorithm);
    Certificate* certificate = kind ? ParseCertificate(summary.publicBlob, summary.publicLength, kind, nullptr) : nullptr;
    if (kind && !certificate) {
        ReleaseKeyFileSummary(&summary);
        return false;
    }
    const unsigned char* hashed = certificate ? certificate->plainBlob : summary.publicBlob;
    const int32_t hashedLength = certificate ? certificate->plainLength : summary.publicLength;
    facts->description.Format("%d %s %s (%s)", bits, Sha256Text(hashed, hashedLength).GetString(),
                              Printable(summary.comment).GetString(), algorithm ? algorithm->label : "?");
    if (certificate) {
        facts->plainPublicForm.assign(reinterpret_cast<char*>(certificate->plainBlob), size_t(hashedLength));
        facts->plainDescription.Format("%d %s %s (%s)", bits, Sha256Text(hashed, hashedLength).GetString(),
                                       Printable(summary.comment).GetString(), kind->plain->label);
        ReleaseCertificate(certificate);
    }
    ReleaseKeyFileSummary(&summary);
    return true;
}

CString RefusedKeyFileHint(const unsigned char* data, int length) {
    CString hint;
    const int type = DetectKeyFileType(data, length);
    if (type == kKeyFilePpk) {
        int32_t algorithmLength = 0;
        char* text = ReadPpkAlgorithmText(data, length, &algorithmLength);
        if (!text) return hint;
        const std::string algorithm(text, size_t(algorithmLength));
        FreeMemory(text);
        if (!IsSupportedAlgorithm(algorithm)) return UnsupportedAlgorithmHint(algorithm);
        const CertificateKind* kind =
            FindCertificateKind(reinterpret_cast<const unsigned char*>(algorithm.data()), int32_t(algorithm.size()));
        if (kind) {
            // The certificate's own reason: its signature, its fields.
            int32_t blobLength = 0;
            const char* error = nullptr;
            unsigned char* blob = ReadPpkPublicBlob(data, length, nullptr, &blobLength, nullptr, &error);
            CString reason;
            Certificate* certificate = blob ? ParseCertificate(blob, blobLength, kind, &reason) : nullptr;
            FreeMemory(blob);
            if (!certificate && !reason.IsEmpty()) {
                hint.Format("its certificate is refused: %s", reason.GetString());
                return hint;
            }
            ReleaseCertificate(certificate);
        }
        if (PpkFileVersion(data, length) == 0) {
            hint = "it is a PPK file of a format version this agent does not read (1, 2 and 3 are read)";
        }
        return hint;
    }
    if (type == kKeyFilePem) {
        if (StartsWith(data, length, "-----BEGIN OPENSSH PRIVATE KEY-----")) {
            const std::string keyType = OpenSshKeyType(data, length);
            if (!keyType.empty() && !IsSupportedAlgorithm(keyType)) return UnsupportedAlgorithmHint(keyType);
        }
        hint.Format("it is an OpenSSH key file; convert it to PPK: %s", kConvertCommand);
        return hint;
    }
    if (type == kKeyFileSsh2Encrypted) {
        hint.Format("it is an ssh.com key file; convert it to PPK: %s", kConvertCommand);
        return hint;
    }
    if (StartsWith(data, length, "ssh-") || StartsWith(data, length, "ecdsa-")) {
        return "it is a public key; give the private key file";
    }
    if (type == kKeyFileTooShort || type == kKeyFileUnrecognised) {
        return "only PuTTY (.ppk, versions 1 to 3) and SSH-1 private key files are read";
    }
    return hint;
}
