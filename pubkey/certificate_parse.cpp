// The strict certificate parser: every field in order, each within the
// blob, nothing after the signature.
#include <cstring>
#include <new>

#include "framework/base/memory.h"
#include "pubkey/certificate.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

// A field as text: control characters and bytes past ASCII become '?', so
// a hostile key id cannot write escapes into a line or a dialog.
CString PrintableText(const unsigned char* bytes, int32_t length) {
    CString text;
    for (int32_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        text += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    return text;
}

bool GetUint64(WireCursor* c, uint64_t* value) {
    // Tested before any load, so a short field leaves both the cursor and *value as they were.
    if (c->remaining < 8) return false;
    *value = static_cast<uint64_t>(LoadBigEndian32(c->position)) << 32 | LoadBigEndian32(c->position + 4);
    // Position and remaining move together, or later bounds checks would measure from the wrong
    // place. The high word comes first: 00 00 00 01 00 00 00 02 reads as 2^32 + 2.
    c->position += 8;
    c->remaining -= 8;
    return true;
}

bool GetUint32(WireCursor* c, uint32_t* value) {
    if (c->remaining < 4) return false;
    *value = LoadBigEndian32(c->position);
    c->position += 4;
    c->remaining -= 4;
    return true;
}

// -1, 0, 1 as a is below, equal to or above b, bytewise; a prefix is below.
int CompareNames(const unsigned char* a, int32_t aLength, const unsigned char* b, int32_t bLength) {
    const int32_t n = aLength < bLength ? aLength : bLength;
    // Only the shared length is compared; when it is equal or empty the lengths decide. "ab"
    // against "abc" compares two bytes, finds them equal and gives -1.
    const int c = n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

bool NameIs(const unsigned char* name, int32_t length, const char* text) {
    // Wire names have no terminating zero, so the lengths must agree before memcmp may read that
    // many bytes from both.
    return std::strlen(text) == static_cast<size_t>(length) && std::memcmp(name, text, static_cast<size_t>(length)) == 0;
}

// The data of an option we know must have its form: one string for
// force-command and source-address, nothing for the flags.
bool KnownOptionDataFits(const unsigned char* name, int32_t nameLength, const unsigned char* data,
                         int32_t dataLength) {
    if (NameIs(name, nameLength, "force-command") || NameIs(name, nameLength, "source-address")) {
        // The data is a string wrapped inside the option's data string. For the command "ls" it is
        // six bytes, 00 00 00 02 and the two letters; a seventh would leave remaining at 1 and
        // fail.
        WireCursor inner = {data, dataLength};
        int32_t n = 0;
        return GetString(&inner, &n) != nullptr && inner.remaining == 0;
    }
    static const char* const kFlags[] = {"verify-required",        "no-touch-required",      "permit-X11-forwarding",
                                         "permit-agent-forwarding", "permit-port-forwarding", "permit-pty",
                                         "permit-user-rc"};
    for (const char* flag : kFlags) {
        if (NameIs(name, nameLength, flag)) return dataLength == 0;
    }
    return true;  // someone else's option: its data is its own business
}

// Critical options and extensions: pairs of string name, string data, the
// names strictly ascending (so each appears once).
bool OptionsParse(const unsigned char* list, int32_t length) {
    WireCursor c = {list, length};
    const unsigned char* previous = nullptr;
    int32_t previousLength = 0;
    while (c.remaining > 0) {
        int32_t nameLength = 0, dataLength = 0;
        const unsigned char* name = GetString(&c, &nameLength);
        const unsigned char* data = name ? GetString(&c, &dataLength) : nullptr;
        // Null is the sign of a truncated field, so a flag's empty data has to come back from
        // GetString as a non-null pointer with length 0.
        if (data == nullptr || nameLength == 0) return false;
        // Equal names compare as 0 and are refused with the descending ones. The order is by byte
        // value, so "permit-X11-forwarding" must come before "permit-agent-forwarding": 'X' is
        // 0x58, 'a' is 0x61.
        if (previous != nullptr && CompareNames(previous, previousLength, name, nameLength) >= 0) return false;
        if (!KnownOptionDataFits(name, nameLength, data, dataLength)) return false;
        // This points into list and copies nothing, so it holds only while the certificate blob
        // does.
        previous = name;
        previousLength = nameLength;
    }
    return true;
}

bool PrincipalsParse(const unsigned char* list, int32_t length, CStringArray* principals) {
    WireCursor c = {list, length};
    // An empty list is accepted and leaves principals empty. Names added before a failure stay in
    // the array; the caller drops them with the whole certificate.
    while (c.remaining > 0) {
        int32_t n = 0;
        const unsigned char* principal = GetString(&c, &n);
        if (principal == nullptr) return false;
        principals->Add(PrintableText(principal, n));
    }
    return true;
}

// The certified key's own blob: string plain name, then the key's fields.
unsigned char* NewPlainBlob(const char* name, const unsigned char* fields, int32_t fieldsLength, int32_t* length) {
    // The fields are copied with their own length prefixes, so only the name has to be encoded.
    // For "ssh-dss" the blob is 4 + 7 bytes, then p, q, g and y just as the certificate has them.
    const int32_t nameLength = static_cast<int32_t>(std::strlen(name));
    // fieldsLength lies within the certificate, so this sum stays far below 2^31.
    const int32_t total = 4 + nameLength + fieldsLength;
    unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
    const int32_t at = PutString(blob, name, nameLength);
    if (fieldsLength > 0) std::memcpy(blob + at, fields, static_cast<size_t>(fieldsLength));
    *length = total;
    return blob;
}

// Whether the key reads from blob and gives back exactly that blob.
void* CanonicalPublicKey(const KeyAlgorithm* algorithm, const unsigned char* blob, int32_t length) {
    void* key = algorithm->fromPublicBlob(blob, length);
    if (key == nullptr) return nullptr;
    int againLength = 0;
    unsigned char* again = algorithm->publicBlob(key, &againLength);
    // Writing the key out again catches encodings that the reader accepts but the writer would not
    // produce, so one key cannot appear under two different plain blobs.
    const bool same = again != nullptr && againLength == length && std::memcmp(again, blob, static_cast<size_t>(length)) == 0;
    FreeMemory(again);
    if (!same) {
        algorithm->freeKey(key);
        return nullptr;
    }
    return key;
}

Certificate* NewCertificate() {
    // The record holds strings and an array that need constructing, so it is built in place on raw
    // memory. ReleaseCertificate undoes this in two steps, destructor then FreeMemory; a plain
    // delete would not match.
    Certificate* certificate = new (AllocArray(1, sizeof(Certificate))) Certificate();
    // Every pointer starts null so that ReleaseCertificate can take a certificate abandoned at any
    // stage of the parse.
    certificate->kind = nullptr;
    certificate->plainBlob = nullptr;
    certificate->plainLength = 0;
    certificate->publicKey = nullptr;
    certificate->serial = 0;
    certificate->type = 0;
    certificate->validAfter = 0;
    certificate->validBefore = 0;
    certificate->caVerified = false;
    return certificate;
}

// Null with the reason: the certificate ends within the named field.
Certificate* EndsWithin(Certificate* certificate, const char* field, CString* error) {
    // Takes over the certificate, which may be null when the type name itself is cut short.
    // Callers return the result directly and must not touch the certificate again.
    ReleaseCertificate(certificate);
    error->Format("the certificate ends within its %s", field);
    return nullptr;
}

Certificate* Refuse(Certificate* certificate, const char* reason, CString* error) {
    ReleaseCertificate(certificate);
    *error = reason;
    return nullptr;
}

}  // namespace

void ReleaseCertificate(Certificate* certificate) {
    if (certificate == nullptr) return;
    // The key was made by the plain algorithm's table and must go back through it, while kind can
    // still be read. The kind itself is a static table entry and is not freed.
    if (certificate->publicKey) certificate->kind->plain->freeKey(certificate->publicKey);
    FreeMemory(certificate->plainBlob);
    certificate->~Certificate();
    FreeMemory(certificate);
}

// Walks the whole blob first, checking the shape of each field, and only then builds the public
// key and turns to the signature. A failure on the way releases what was built and returns null;
// on success the caller owns the result and releases it with ReleaseCertificate. A null expected
// admits every kind in the table.
Certificate* ParseCertificate(const unsigned char* blob, int32_t length, const CertificateKind* expected,
                              CString* error) {
    CString ignored;
    // Lets the code below write its reason without testing for null each time.
    if (error == nullptr) error = &ignored;
    if (blob == nullptr || length < 0) {
        *error = "no certificate";
        return nullptr;
    }
    WireCursor c = {blob, length};
    int32_t n = 0;
    const unsigned char* name = GetString(&c, &n);
    if (name == nullptr) return EndsWithin(nullptr, "type name", error);
    const CertificateKind* kind = FindCertificateKind(name, n);
    if (kind == nullptr) {
        error->Format("unknown certificate type %s", PrintableText(name, n).GetString());
        return nullptr;
    }
    if (expected != nullptr && kind != expected) {
        error->Format("a %s certificate where %s was named", kind->name, expected->name);
        return nullptr;
    }
    Certificate* certificate = NewCertificate();
    certificate->kind = kind;
    // The nonce is not kept, but it remains among the signed bytes measured below.
    if (!GetString(&c, &n)) return EndsWithin(certificate, "nonce", error);
    // Marks where the key's fields begin, just past the nonce. The loop only steps over them,
    // twice for RSA and four times for DSA, and the distance covered becomes the length to copy.
    const unsigned char* fields = c.position;
    for (int i = 0; i < kind->publicFields; ++i) {
        if (!GetString(&c, &n)) return EndsWithin(certificate, "public key", error);
    }
    certificate->plainBlob =
        NewPlainBlob(kind->plain->name, fields, static_cast<int32_t>(c.position - fields), &certificate->plainLength);
    if (!GetUint64(&c, &certificate->serial)) return EndsWithin(certificate, "serial", error);
    if (!GetUint32(&c, &certificate->type)) return EndsWithin(certificate, "type", error);
    if (certificate->type != kUserCertificate && certificate->type != kHostCertificate) {
        // Copied out first, since the message is written after the certificate is gone.
        const uint32_t type = certificate->type;
        ReleaseCertificate(certificate);
        error->Format("its certificate type %u is neither user (1) nor host (2)", static_cast<unsigned>(type));
        return nullptr;
    }
    const unsigned char* keyId = GetString(&c, &n);
    if (keyId == nullptr) return EndsWithin(certificate, "key id", error);
    certificate->keyId = PrintableText(keyId, n);
    const unsigned char* principals = GetString(&c, &n);
    if (principals == nullptr) return EndsWithin(certificate, "valid principals", error);
    if (!PrincipalsParse(principals, n, &certificate->principals)) {
        return Refuse(certificate, "its valid principals do not parse", error);
    }
    if (!GetUint64(&c, &certificate->validAfter)) return EndsWithin(certificate, "valid after", error);
    if (!GetUint64(&c, &certificate->validBefore)) return EndsWithin(certificate, "valid before", error);
    const unsigned char* critical = GetString(&c, &n);
    if (critical == nullptr) return EndsWithin(certificate, "critical options", error);
    if (!OptionsParse(critical, n)) return Refuse(certificate, "its critical options do not parse", error);
    const unsigned char* extensions = GetString(&c, &n);
    if (extensions == nullptr) return EndsWithin(certificate, "extensions", error);
    if (!OptionsParse(extensions, n)) return Refuse(certificate, "its extensions do not parse", error);
    // Must be present, but its content is not examined.
    if (!GetString(&c, &n)) return EndsWithin(certificate, "reserved field", error);
    int32_t caLength = 0;
    const unsigned char* caKey = GetString(&c, &caLength);
    if (caKey == nullptr) return EndsWithin(certificate, "signature key", error);
    // Taken before the signature is read, so it covers everything from the type name through the
    // signature key. If that key ends at offset 700, the first 700 bytes are signed and the
    // signature's length prefix starts there.
    const int32_t signedLength = static_cast<int32_t>(c.position - blob);
    int32_t signatureLength = 0;
    const unsigned char* signature = GetString(&c, &signatureLength);
    if (signature == nullptr) return EndsWithin(certificate, "signature", error);
    // Trailing bytes would lie outside the signed range, so none are accepted.
    if (c.remaining != 0) {
        const int32_t extra = c.remaining;
        ReleaseCertificate(certificate);
        error->Format("%d bytes follow the certificate's signature", static_cast<int>(extra));
        return nullptr;
    }

    certificate->publicKey = CanonicalPublicKey(kind->plain, certificate->plainBlob, certificate->plainLength);
    if (certificate->publicKey == nullptr) return Refuse(certificate, "its public key does not read", error);

    WireCursor ca = {caKey, caLength};
    const unsigned char* caName = GetString(&ca, &n);
    if (caName == nullptr || n == 0) return Refuse(certificate, "its signature key does not read", error);
    certificate->caAlgorithm = PrintableText(caName, n);
    // The test goes by suffix, so it also catches certificate types that kCertificateKinds does
    // not list, such as the v00 names.
    if (IsCertificateTypeName(certificate->caAlgorithm)) {
        return Refuse(certificate, "its signature key is itself a certificate", error);
    }
    // Starts false, and a call that succeeds without setting it still yields a certificate. A
    // non-null result therefore does not say that the signature was verified; callers have to read
    // caVerified.
    bool checked = false;
    if (!CheckCertificateSignature(caKey, caLength, signature, signatureLength, blob, signedLength, &checked,
                                   error)) {
        ReleaseCertificate(certificate);
        return nullptr;
    }
    certificate->caVerified = checked;
    return certificate;
}
