#include "tools/keyferry-agent/key_file_facts.h"

#include <string.h>

#include "crypto/base64.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/dss.h"
#include "pubkey/ed25519_key.h"
#include "agent/key_algorithms.h"
#include "keyfiles/key_file_type.h"
#include "framework/memory.h"
#include "keyfiles/ppk_lines.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/rsa.h"
#include "crypto/sha256.h"
#include "keyfiles/ssh1_key_reader.h"
#include "pubkey/wire_encoding.h"

namespace {

const char kConvertCommand[] = "puttygen FILE -O private -o FILE.ppk";

// The key type as ssh-keygen -l names it in parentheses; a certificate's
// with "-CERT" after it.
std::string TypeLabel(const char* algorithm) {
    const CertificateKind* kind =
        FindCertificateKind(reinterpret_cast<const unsigned char*>(algorithm), int32_t(strlen(algorithm)));
    if (kind) return TypeLabel(kind->plain->name) + "-CERT";
    if (strcmp(algorithm, kSshRsaName) == 0) return "RSA";
    if (strcmp(algorithm, kSshDssName) == 0) return "DSA";
    if (strcmp(algorithm, kSshEd25519Name) == 0) return "ED25519";
    if (strncmp(algorithm, "ecdsa-sha2-", 11) == 0) return "ECDSA";
    return algorithm;
}

bool IsSupportedAlgorithm(const std::string& name) { return FindKeyAlgorithm(name.c_str()) != nullptr; }

// "RSA, DSA, ECDSA and ED25519": the key types of the key algorithm
// tables, each once (their certificates are named apart).
CString SupportedTypes() {
    std::string labels[16];
    int count = 0;
    for (const KeyAlgorithm* const* a = kKeyAlgorithms; *a && count < 16; ++a) {
        if (CertificateKindOfAlgorithm(*a)) continue;
        const std::string label = TypeLabel((*a)->name);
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

// The header name and value of the first line of a PPK file.
bool ReadPpkFirstLine(const unsigned char* data, int length, std::string* name, std::string* value) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    char header[kPpkMaxHeaderName];
    int32_t headerLength = 0;
    if (!PpkReadHeaderName(&reader, header, &headerLength)) return false;
    int32_t valueLength = 0;
    char* text = PpkReadValueLine(&reader, &valueLength);
    if (!text) return false;
    name->assign(header, size_t(headerLength));
    value->assign(text, size_t(valueLength));
    FreeMemory(text);
    return true;
}

bool PpkIsEncrypted(const unsigned char* data, int length) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    char header[kPpkMaxHeaderName];
    int32_t headerLength = 0;
    if (!PpkReadHeaderName(&reader, header, &headerLength)) return false;
    char* algorithm = PpkReadValueLine(&reader, nullptr);
    if (!algorithm) return false;
    FreeMemory(algorithm);
    if (!PpkReadHeader(&reader, "Encryption")) return false;
    char* encryption = PpkReadValueLine(&reader, nullptr);
    if (!encryption) return false;
    const bool encrypted = strcmp(encryption, "none") != 0;
    FreeMemory(encryption);
    return encrypted;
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

CString Sha256Fingerprint(const unsigned char* bytes, size_t length) {
    unsigned char digest[32];
    Sha256Once(bytes, length, digest);
    // As ssh-keygen -l shows it: Base64 without the padding.
    CString out("SHA256:");
    for (size_t i = 0; i < sizeof digest; i += 3) {
        const int count = static_cast<int>(sizeof digest - i < 3 ? sizeof digest - i : 3);
        char group[4];
        Base64EncodeGroup(digest + i, count, group);
        for (int k = 0; k <= count; ++k) out += group[k];
    }
    return out;
}

bool ReadKeyFileFacts(const unsigned char* data, int length, KeyFileFacts* facts) {
    const int type = DetectKeyFileType(data, length);
    const char* error = nullptr;
    if (type == kKeyFileSsh1) {
        unsigned char* blob = nullptr;
        int32_t blobLength = 0;
        char* comment = nullptr;
        if (!ReadSsh1PublicPart(data, length, &blob, &blobLength, &comment, &error)) return false;
        // uint32 bits, then the exponent and the modulus as SSH-1 integers.
        WireCursor cursor = {blob, blobLength};
        const unsigned char* parts[2] = {nullptr, nullptr};
        size_t partLengths[2] = {0, 0};
        uint32_t bits = blobLength >= 4 ? LoadBigEndian32(blob) : 0;
        cursor.position += 4;
        cursor.remaining -= 4;
        for (int i = 0; i < 2 && cursor.remaining >= 2; ++i) {
            const int32_t bytes = ((int32_t(cursor.position[0]) << 8 | cursor.position[1]) + 7) / 8;
            if (bytes > cursor.remaining - 2) break;
            parts[i] = cursor.position + 2;
            partLengths[i] = size_t(bytes);
            cursor.position += 2 + bytes;
            cursor.remaining -= 2 + bytes;
        }
        // OpenSSH fingerprinted SSH-1 keys over the modulus, then the exponent.
        std::string hashed;
        if (parts[1]) hashed.append(reinterpret_cast<const char*>(parts[1]), partLengths[1]);
        if (parts[0]) hashed.append(reinterpret_cast<const char*>(parts[0]), partLengths[0]);
        facts->ssh1 = true;
        facts->encrypted = Ssh1KeyFileIsEncrypted(data, length);
        facts->publicForm.assign(reinterpret_cast<char*>(blob), size_t(blobLength));
        facts->description.Format("%u %s %s (RSA1)", bits,
                                  Sha256Fingerprint(reinterpret_cast<const unsigned char*>(hashed.data()),
                                                    hashed.size()).GetString(),
                                  Printable(comment).GetString());
        FreeMemory(blob);
        FreeMemory(comment);
        return true;
    }
    if (type != kKeyFilePpk) return false;
    const char* algorithmName = nullptr;
    int32_t blobLength = 0;
    char* comment = nullptr;
    unsigned char* blob = ReadPpkPublicBlob(data, length, &algorithmName, &blobLength, &comment, &error);
    if (!blob) return false;
    const KeyAlgorithm* algorithm = FindKeyAlgorithm(algorithmName);
    const int bits = algorithm ? algorithm->publicBlobBits(blob, blobLength) : -1;
    facts->ssh1 = false;
    facts->encrypted = PpkIsEncrypted(data, length);
    facts->publicForm.assign(reinterpret_cast<char*>(blob), size_t(blobLength));
    // A certificate is fingerprinted over its key, as ssh-keygen -l does.
    // One that does not parse is refused here, before any passphrase is
    // asked for (RefusedKeyFileHint says why).
    const CertificateKind* kind = CertificateKindOfAlgorithm(algorithm);
    Certificate* certificate = kind ? ParseCertificate(blob, blobLength, kind, nullptr) : nullptr;
    if (kind && !certificate) {
        FreeMemory(blob);
        FreeMemory(comment);
        return false;
    }
    const unsigned char* hashed = certificate ? certificate->plainBlob : blob;
    const size_t hashedLength = size_t(certificate ? certificate->plainLength : blobLength);
    facts->description.Format("%d %s %s (%s)", bits, Sha256Fingerprint(hashed, hashedLength).GetString(),
                              Printable(comment).GetString(), TypeLabel(algorithmName ? algorithmName : "?").c_str());
    if (certificate) {
        facts->plainPublicForm.assign(reinterpret_cast<char*>(certificate->plainBlob), hashedLength);
        facts->plainDescription.Format("%d %s %s (%s)", bits, Sha256Fingerprint(hashed, hashedLength).GetString(),
                                       Printable(comment).GetString(), TypeLabel(kind->plain->name).c_str());
        ReleaseCertificate(certificate);
    }
    FreeMemory(blob);
    FreeMemory(comment);
    return true;
}

CString RefusedKeyFileHint(const unsigned char* data, int length) {
    CString hint;
    const int type = DetectKeyFileType(data, length);
    if (type == kKeyFilePpk) {
        std::string name, algorithm;
        if (!ReadPpkFirstLine(data, length, &name, &algorithm)) return hint;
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
        if (name != "PuTTY-User-Key-File-1" && name != "PuTTY-User-Key-File-2" &&
            name != "PuTTY-User-Key-File-3") {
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
