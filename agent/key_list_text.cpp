// The key list text: one line per held key, for the key list dialog.
#include <cstring>
#include <ctime>

#include "agent/agent_core.h"
#include "agent/destination_constraint.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/fingerprint.h"
#include "pubkey/rsa.h"

namespace {

// What a key that asks the user before each use shows first in its last
// field, so that it is seen without scrolling.
constexpr char kAsksBeforeUse[] = "asks before use";

// One line, cut at kKeyListLineMax characters.
class KeyLine {
public:
    void Add(const char* text, size_t length) {
        const size_t room = kKeyListLineMax - m_length;
        if (length > room) length = room;
        std::memcpy(m_text + m_length, text, length);
        m_length += length;
        m_text[m_length] = '\0';
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
    void Field(const char* text) {
        Add("\t", 1);
        Add(text);
    }
    CString Text() const { return CString(m_text); }

private:
    char m_text[kKeyListLineMax + 1] = {};
    size_t m_length = 0;
};

// "<bits> <md5>[ <comment>]" or "<name> <bits> <md5>": the end of the
// fingerprint proper, the blank after the second field of text.
const char* AfterFingerprint(const char* text, int blanks) {
    const char* at = text;
    for (int i = 0; i < blanks; ++i) {
        at = std::strchr(at, ' ');
        if (!at) return text + std::strlen(text);
        ++at;
    }
    const char* blank = std::strchr(at, ' ');
    return blank ? blank : text + std::strlen(text);
}

// The fingerprint text's blanks, up to end, become tabs between its fields.
void AddTabbed(KeyLine& line, const char* text, const char* end) {
    for (const char* at = text; at < end;) {
        const char* blank = static_cast<const char*>(std::memchr(at, ' ', static_cast<size_t>(end - at)));
        const char* stop = blank ? blank : end;
        line.Add(at, static_cast<size_t>(stop - at));
        if (!blank) break;
        line.Add("\t", 1);
        at = blank + 1;
    }
}

// "ssh1", bit count, MD5 and SHA-256 fingerprints, and the comment when
// the key has one.
CString Ssh1Line(const RsaKey* key) {
    char text[kKeyListLineMax + 1];
    Ssh1Fingerprint(key, text, sizeof text);  // "<bits> <md5>[ <comment>]"
    const char* end = AfterFingerprint(text, 1);
    KeyLine line;
    line.Add("ssh1");
    line.Add("\t", 1);
    AddTabbed(line, text, end);
    char sha256[kSha256FingerprintLength + 1];
    Ssh1Sha256Fingerprint(key, sha256);
    line.Field(sha256);
    if (key->confirmUse) {
        line.Field(kAsksBeforeUse);
        if (*end == ' ') {
            line.Add("; ");
            line.Add(end + 1);
        }
    } else if (*end == ' ') {
        line.Field(end + 1);
    }
    return line.Text();
}

// What a certificate's line shows before the comment: 'valid until
// 2036-01-01 00:00; user certificate "KEY ID" for alice, bob', its validity
// at now first, so that "expired ..." is seen without scrolling.
CString CertificateText(const Certificate* certificate, uint64_t now) {
    char validity[64];
    FormatCertificateValidity(certificate, now, validity);
    CString text(validity);
    text += certificate->type == kHostCertificate ? "; host certificate \"" : "; user certificate \"";
    text += certificate->keyId;
    text += "\"";
    const int count = certificate->principals.GetSize();
    text += count == 0 ? ", no principals" : " for ";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += certificate->principals.GetAt(i);
    }
    return text;
}

// Algorithm name, bit count, MD5 and SHA-256 fingerprints, and the comment
// (its tab even when it is empty). A certificate: its key's algorithm with
// " cert", the certified key's fingerprints, and in the last field the
// certificate's validity and facts, then "; " and the comment (when there
// is one). A key with a destination constraint: "restricted to host1,
// host1>host2" in the last field likewise, after a certificate's facts;
// a key that asks before use: "asks before use" first.
CString Ssh2Line(const UserKey* key, uint64_t now) {
    KeyLine line;
    const Certificate* certificate = CertificateOfKey(key->algorithm, key->keyData);
    char* fingerprint = key->algorithm->fingerprint(key->keyData);  // "<name> <bits> <md5>"
    if (fingerprint) {
        const char* fields = fingerprint;
        if (certificate) {
            // The type name "ssh-ed25519-cert-v01@openssh.com" is long and
            // says little more than "ssh-ed25519 cert".
            line.Add(certificate->kind->plain->name);
            line.Add(" cert");
            const char* blank = std::strchr(fingerprint, ' ');
            fields = blank ? blank : fingerprint + std::strlen(fingerprint);
        }
        AddTabbed(line, fields, AfterFingerprint(fingerprint, 2));
        FreeMemory(fingerprint);
    }
    if (certificate) {
        char sha256[kSha256FingerprintLength + 1];
        WriteBlobSha256Fingerprint(certificate->plainBlob, certificate->plainLength, sha256);
        line.Field(sha256);
    } else {
        int blobLength = 0;
        unsigned char* blob = key->algorithm->publicBlob(key->keyData, &blobLength);
        if (blob) {
            char sha256[kSha256FingerprintLength + 1];
            WriteBlobSha256Fingerprint(blob, blobLength, sha256);
            FreeMemory(blob);
            line.Field(sha256);
        }
    }
    // Before the comment, what the key carries: that it asks before use,
    // its certificate, the hosts it may be used for (ssh-add -h).
    CString facts;
    if (key->confirmUse) facts = kAsksBeforeUse;
    if (certificate) {
        if (!facts.IsEmpty()) facts += "; ";
        facts += CertificateText(certificate, now);
    }
    if (key->destination) {
        char* hops = DestinationConstraintText(*key->destination);
        if (!facts.IsEmpty()) facts += "; ";
        facts += "restricted to ";
        facts += hops;
        FreeMemory(hops);
    }
    const char* comment = key->comment ? key->comment : "";
    if (!facts.IsEmpty()) {
        line.Field(facts.GetString());
        if (*comment) {
            line.Add("; ");
            line.Add(comment);
        }
    } else {
        line.Field(comment);
    }
    return line.Text();
}
}  // namespace

void CAgentCore::BuildKeyListText(CStringArray& lines) {
    const std::time_t clock = std::time(nullptr);
    BuildKeyListText(lines, clock > 0 ? static_cast<uint64_t>(clock) : 0);
}

void CAgentCore::BuildKeyListText(CStringArray& lines, uint64_t now) {
    CSingleLock lock(m_lock);
    for (int i = 0, n = CountedTreeCount(m_ssh1Keys); i < n; ++i)
        lines.Add(Ssh1Line(static_cast<const RsaKey*>(CountedTreeElementAt(m_ssh1Keys, i))));
    for (int i = 0, n = CountedTreeCount(m_ssh2Keys); i < n; ++i)
        lines.Add(Ssh2Line(static_cast<const UserKey*>(CountedTreeElementAt(m_ssh2Keys, i)), now));
}
