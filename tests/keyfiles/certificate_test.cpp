// OpenSSH certificates: the fixtures made with ssh-keygen -s and puttygen
// --certificate load with the blobs and fingerprints those tools show, the
// parser refuses every hostile certificate with the store unchanged, and a
// certified key gives the agent two identities. Runs on every platform
// (the 32-bit Windows build too): puttygen's and ssh-keygen's files are
// the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "crypto/sha256.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_verify_methods.h"
#include "pubkey/wire_encoding.h"
#include "agent/user_key.h"
#if KEYFERRY_TEST_PPK_WRITER
#include "tests/keyfiles/ppk_writer.h"
#endif
#include "tests/keyfiles/test_support.h"

namespace {

// The standard Base64 characters in value order, so a six-bit number is its own index: 0 gives
// 'A', 26 'a', 52 '0', 62 '+' and 63 '/'.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "SHA256:" and unpadded Base64, as both tools print it.
std::string Sha256Text(const Bytes& bytes) {
    unsigned char digest[32];
    Sha256Once(bytes.data(), bytes.size(), digest);
    std::string out = "SHA256:";
    // Each round takes three digest bytes into one 24-bit number. 32 bytes make ten full rounds
    // and a last one at i = 30 with two bytes left, where the missing third byte counts as zero.
    for (size_t i = 0; i < 32; i += 3) {
        const uint32_t n = uint32_t(digest[i]) << 16 | uint32_t(i + 1 < 32 ? digest[i + 1] : 0) << 8 |
                           uint32_t(i + 2 < 32 ? digest[i + 2] : 0);
        // Three bytes give four characters and two give three, so the digest becomes 10 * 4 + 3 =
        // 43 characters. No '=' is added, because the tools' fingerprints carry none and the tests
        // compare whole strings.
        const int chars = i + 2 < 32 ? 4 : i + 1 < 32 ? 3 : 2;
        // The shifts run 18, 12, 6, 0, taking the highest six bits first.
        for (int k = 0; k < chars; ++k) out += kAlphabet[(n >> (18 - 6 * k)) & 63];
    }
    return out;
}

Bytes CertFixture(const std::string& name) { return Fixture("../certs/" + name); }
std::string CertText(const std::string& name) { return ToText(CertFixture(name)); }

// The text after "NAME: " on ssh-keygen -L's line of that name.
std::string LField(const std::string& listing, const std::string& name) {
    // The first "NAME: " anywhere in the listing counts, not just one at the start of a line. An
    // absent name gives an empty string, which then fails the caller's comparison instead of
    // throwing from substr.
    const size_t at = listing.find(name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    // On a last line without a newline, find gives npos and the length becomes huge; substr then
    // stops at the end of the text.
    return listing.substr(start, listing.find('\n', start) - start);
}

// Principals stand one to a line below their heading, indented deeper than the listing's field
// names. The result keeps the listing's order, which the caller compares index by index with the
// parsed certificate.
std::vector<std::string> LPrincipals(const std::string& listing) {
    std::vector<std::string> out;
    size_t at = listing.find("Principals: ");
    at = listing.find('\n', at) + 1;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        const size_t first = line.find_first_not_of(" \t");
        // The list ends at the next field, a blank line or a line indented by fewer than nine
        // characters. The colon test means that a fixture's principals must hold no colon
        // themselves, or the list would end there.
        if (line.find(':') != std::string::npos || first == std::string::npos || first < 9) break;
        // ssh-keygen writes "(none)" for a certificate without principals. Leaving it out makes
        // the result empty, matching an empty list in the parsed certificate.
        if (line.substr(first) != "(none)") out.push_back(line.substr(first));
        at = end + 1;
    }
    return out;
}

// ssh-keygen -L's time form ("2026-01-01T00:00:00"), in UTC.
std::string IsoTime(uint64_t seconds) {
    // The conversion is to UTC and not to local time, so the result is the same on every machine.
    // The listings must therefore have been made with UTC as the time zone too.
    const time_t t = time_t(seconds);
    struct tm parts;
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of gmtime_r
    // below.
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    char text[32];
    // The text takes 19 characters and its terminator, well within the 32 bytes.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

// Returns a copy of the public blob: for a certified key that is the whole certificate, not the
// bare key. The algorithm hands over memory that the caller must give back with FreeMemory, so it
// is copied first and freed here.
Bytes BlobOf(const UserKey* key) {
    int length = 0;
    unsigned char* blob = key->algorithm->publicBlob(key->keyData, &length);
    Bytes out(blob, blob + length);
    FreeMemory(blob);
    return out;
}

// Loads a fixture straight through the reader, without touching the agent's store. The caller owns
// the key and ends it with DestroyUserKey. Every failure becomes null with a test failure already
// recorded, so callers need one null check only.
UserKey* LoadCertFile(const std::string& name, const std::string& passphrase) {
    const Bytes data = CertFixture(name);
    const char* error = nullptr;
    UserKey* key = LoadPpkKey(data.data(), int32_t(data.size()), passphrase.c_str(), &error);
    // WrongPassphrase is a marker and not a key: it is not null, so it has to be compared before
    // the pointer is used. EXPECT is used because gtest's ASSERT macros cannot leave a function
    // that returns a value.
    EXPECT_TRUE(key && key != WrongPassphrase) << name << ": " << (error ? error : "");
    return key && key != WrongPassphrase ? key : nullptr;
}

struct CertFixtureCase {
    const char* name;  // NAME-cert.ppk, NAME-cert.pub, NAME-cert.fp and the listing (NAME.L)
    // The base name of the .pub and .L files. It differs from the name in the v2 rows, which hold
    // the same certificate as their counterpart and share its files.
    const char* listing;
    // Chooses between the fixtures' common passphrase and an empty one.
    bool encrypted;
};
// One row for each .ppk file. A new row needs its own NAME-cert.ppk and NAME-cert.fp, while the
// .pub and .L files may be shared through the listing column, as "ed25519-user-v2" does with
// "ed25519-user".
const CertFixtureCase kCertFixtures[] = {
    {"rsa2048-user", "rsa2048-user", false},         {"dsa1024-user", "dsa1024-user", false},
    {"ecdsa256-user", "ecdsa256-user", false},       {"ecdsa384-user", "ecdsa384-user", false},
    {"ecdsa521-user", "ecdsa521-user", false},       {"ed25519-user", "ed25519-user", false},
    {"ed25519-user-v2", "ed25519-user", false},      {"ed25519-rsa256-user", "ed25519-rsa256-user", false},
    {"ed25519-host", "ed25519-host", false},         {"rsa2048-host", "rsa2048-host", false},
    {"ed25519-expired", "ed25519-expired", false},   {"ed25519-forever", "ed25519-forever", false},
    {"ed25519-enc-user", "ed25519-enc-user", true},  {"ed25519-enc-user-v2", "ed25519-enc-user", true},
    {"rsa2048-enc-user", "rsa2048-enc-user", true},
};

// What the certificate's .pub file is: the blob the v2 files copied.
std::string PubName(const CertFixtureCase& c) { return std::string(c.listing) + "-cert.pub"; }

// Each field of the loaded key is checked against what the tools wrote, then the key signs. The
// certificate's fingerprint is over the whole blob and the listing's "Public key" one over the
// plain key inside it, so the two hashes must not be swapped.
TEST(CertificateFixtures, LoadWithTheBlobsAndFingerprintsOfPuttygenAndSshKeygen) {
    for (const CertFixtureCase& c : kCertFixtures) {
        SCOPED_TRACE(c.name);
        UserKey* key = LoadCertFile(std::string(c.name) + "-cert.ppk", c.encrypted ? FixturePassphrase() : "");
        ASSERT_NE(key, nullptr);
        const std::string pubLine = CertText(PubName(c));
        const Bytes blob = BlobOf(key);
        EXPECT_EQ(blob, PubLineBlob(pubLine));
        // The first word of a .pub line is the type name, so the algorithm chosen by the loader
        // must be the certificate's and not the plain one.
        EXPECT_STREQ(key->algorithm->name, pubLine.substr(0, pubLine.find(' ')).c_str());
        // puttygen -l -E sha256-cert: "TYPE BITS SHA256:... comment", over the certificate.
        const std::string fp = CertText(std::string(c.name) + "-cert.fp");
        // Cuts out the word starting with "SHA256:". If " SHA256:" is found at 16, the word starts
        // at 17; its 7 + 43 = 50 characters end at 67, and the length is 67 - 16 - 1 = 50.
        EXPECT_EQ(fp.substr(fp.find(" SHA256:") + 1, fp.find_first_of(" \n", fp.find(" SHA256:") + 1) - fp.find(" SHA256:") - 1),
                  Sha256Text(blob));

        const std::string listing = CertText(std::string(c.listing) + ".L");
        // This certificate belongs to the key and is not released here, unlike one from
        // ParseCertificate. It must not be used once DestroyUserKey has run at the end of the
        // round.
        const Certificate* certificate = CertificateOfKey(key->algorithm, key->keyData);
        ASSERT_NE(certificate, nullptr);
        // ssh-keygen -L: "Public key: ED25519-CERT SHA256:...", over the key alone.
        const Bytes plain(certificate->plainBlob, certificate->plainBlob + certificate->plainLength);
        // The part before the first space is the listing's type word, such as ED25519-CERT; what
        // follows it is the fingerprint alone.
        EXPECT_EQ(LField(listing, "Public key").substr(LField(listing, "Public key").find(' ') + 1), Sha256Text(plain));
        EXPECT_EQ(LField(listing, "Key ID"), "\"" + std::string(certificate->keyId) + "\"");
        EXPECT_EQ(LField(listing, "Serial"), std::to_string(certificate->serial));
        EXPECT_NE(LField(listing, "Type").find(certificate->type == kUserCertificate ? " user certificate"
                                                                                     : " host certificate"),
                  std::string::npos);
        const std::vector<std::string> principals = LPrincipals(listing);
        // This must stop the test on a mismatch, since the loop below reads both lists with one
        // index.
        ASSERT_EQ(int(principals.size()), certificate->principals.GetSize());
        for (size_t i = 0; i < principals.size(); ++i) EXPECT_EQ(principals[i], std::string(certificate->principals[int(i)]));
        // The end time alone decides here. ssh-keygen words a certificate with only one end set
        // differently ("after ..." or "before ..."), so a fixture of that sort would need a branch
        // of its own.
        if (certificate->validBefore == kCertificateForever) {
            EXPECT_EQ(LField(listing, "Valid"), "forever");
        } else {
            EXPECT_EQ(LField(listing, "Valid"),
                      "from " + IsoTime(certificate->validAfter) + " to " + IsoTime(certificate->validBefore));
        }
        // "Signing CA: ED25519 SHA256:... (using ssh-ed25519)": every CA here is ours, so checked.
        EXPECT_TRUE(certificate->caVerified);
        EXPECT_NE(LField(listing, "Signing CA").find("(using "), std::string::npos);

        // The key signs; the signature is its plain algorithm's and verifies.
        const unsigned char data[] = "data to sign";
        int length = 0;
        // sizeof counts the terminating zero, so 13 bytes are signed. The check below uses the
        // same size; using strlen in just one of the two places would make the signature fail.
        unsigned char* signature = key->algorithm->sign(key->keyData, data, int(sizeof data), kDefaultHash, &length);
        ASSERT_NE(signature, nullptr);
        // Verification goes through a second key, read from the plain blob by the plain algorithm.
        // It holds public data only and shares nothing with the certified key, so an error on the
        // signing side cannot cancel itself out.
        const KeyAlgorithm* plainAlgorithm = CertificateKindOfAlgorithm(key->algorithm)->plain;
        void* plainKey = plainAlgorithm->fromPublicBlob(plain.data(), int(plain.size()));
        ASSERT_NE(plainKey, nullptr);
        EXPECT_EQ(plainAlgorithm->verifySignature(plainKey, signature, length, data, int(sizeof data)), 1);
        plainAlgorithm->freeKey(plainKey);
        FreeMemory(signature);
        DestroyUserKey(key);
    }
}

TEST(CertificateFixtures, TimesShowAsDates) {
    char text[32];
    FormatCertificateTime(1767225600, text);  // 2026-01-01 00:00 UTC
    EXPECT_STREQ(text, "2026-01-01 00:00");
    // The start of 2026 plus 365 days of 86400 seconds is 1798761600, the start of 2027. The
    // remaining 37800 seconds are ten and a half hours.
    FormatCertificateTime(1798799400, text);
    EXPECT_STREQ(text, "2027-01-01 10:30");
    // 2000 is a leap year only through the rule for multiples of 400. A conversion that takes
    // every century year as a common one would show 1 March here.
    FormatCertificateTime(951782400, text);  // a leap day
    EXPECT_STREQ(text, "2000-02-29 00:00");
    // This value is a marker for no end, so it must be caught before any calendar arithmetic.
    FormatCertificateTime(kCertificateForever, text);
    EXPECT_STREQ(text, "forever");
}

TEST(CertificateFixtures, ValidityForTheKeyList) {
    // The rows fix both edges of the interval. The start belongs to it: 1767225599 is too early
    // and 1767225600 is valid. The end does not: at 2082758400, the very second shown as "valid
    // until", the certificate has already expired.
    const struct {
        const char* pub;
        uint64_t now;
        CertificateValidity validity;
        const char* text;
    } kCases[] = {
        {"ed25519-user-cert.pub", 1798799400, kCertificateValid, "valid until 2036-01-01 00:00"},
        {"ed25519-user-cert.pub", 1767225599, kCertificateNotYetValid, "not valid before 2026-01-01 00:00"},
        {"ed25519-user-cert.pub", 1767225600, kCertificateValid, "valid until 2036-01-01 00:00"},
        {"ed25519-user-cert.pub", 2082758400, kCertificateExpired, "expired 2036-01-01 00:00"},  // the first second past it
        {"ed25519-expired-cert.pub", 1798799400, kCertificateExpired, "expired 2020-01-02 00:00"},
        {"ed25519-forever-cert.pub", 1798799400, kCertificateValid, "valid forever"},
        {"ed25519-forever-cert.pub", 0, kCertificateValid, "valid forever"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pub);
        const Bytes blob = PubLineBlob(CertText(c.pub));
        // A null kind accepts a certificate of any type, and a null error pointer means that the
        // caller wants no message.
        Certificate* certificate = ParseCertificate(blob.data(), int32_t(blob.size()), nullptr, nullptr);
        ASSERT_NE(certificate, nullptr);
        // The time is passed in rather than read from the clock, so these rows give the same
        // answer on whatever day the tests run.
        EXPECT_EQ(CertificateValidityAt(certificate, c.now), c.validity);
        char text[64];
        FormatCertificateValidity(certificate, c.now, text);
        EXPECT_STREQ(text, c.text);
        ReleaseCertificate(certificate);
    }
}

// ---- The hostile table ----

void PutLength(Bytes* out, size_t length) {
    // Writes the four-byte big-endian number that precedes strings in the SSH wire format: 5
    // becomes 00 00 00 05. The value is reduced to 32 bits. It also serves for plain numbers, as
    // SignWith uses it for the flags.
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(uint32_t(length) >> shift));
}


// A certificate taken apart into its fields, to be changed and put back.
struct Field {
    // Join looks at the kind to decide whether a length goes before the bytes. The two number
    // kinds are written bare, so a replacement must have their exact width of 4 or 8 bytes.
    enum Kind { kString, kUint32, kUint64 } kind;
    Bytes bytes;  // a string's content, or the number's big-endian bytes
};

// Takes a certificate apart in wire order. publicFields is the number of strings that make up the
// public key: 1 for Ed25519, 2 for RSA, 4 for DSA. Lengths are used without bounds checks, so it
// may only be given intact fixtures, not hostile blobs.
std::vector<Field> Split(const Bytes& blob, int publicFields) {
    std::vector<Field> fields;
    size_t at = 0;
    auto string = [&]() {
        const uint32_t n = uint32_t(blob[at]) << 24 | uint32_t(blob[at + 1]) << 16 | uint32_t(blob[at + 2]) << 8 | blob[at + 3];
        fields.push_back({Field::kString, Bytes(blob.begin() + long(at + 4), blob.begin() + long(at + 4 + n))});
        at += 4 + n;
    };
    // Numbers have a fixed width and no length in front, so the caller has to know the size.
    auto number = [&](Field::Kind kind, size_t size) {
        fields.push_back({kind, Bytes(blob.begin() + long(at), blob.begin() + long(at + size))});
        at += size;
    };
    string();  // type name
    string();  // nonce
    for (int i = 0; i < publicFields; ++i) string();
    number(Field::kUint64, 8);  // serial
    number(Field::kUint32, 4);  // type
    for (int i = 0; i < 2; ++i) string();  // key id, principals
    // These two are valid after and valid before, both in seconds.
    number(Field::kUint64, 8);
    number(Field::kUint64, 8);
    for (int i = 0; i < 5; ++i) string();  // options, extensions, reserved, CA key, signature
    // A wrong publicFields shifts all later fields; reading would then hardly end exactly at the
    // blob's last byte.
    EXPECT_EQ(at, blob.size());
    return fields;
}

// The reverse of Split: joining unchanged fields gives the same blob again. Lengths are computed
// anew from the content, so a field with replaced bytes is still framed correctly and the parser
// gets as far as looking at what is inside it.
Bytes Join(const std::vector<Field>& fields) {
    Bytes out;
    for (const Field& f : fields) {
        if (f.kind == Field::kString) PutLength(&out, f.bytes.size());
        for (unsigned char b : f.bytes) out.push_back(b);
    }
    return out;
}

// Frames text as a wire string: "x" becomes 00 00 00 01 'x', five bytes. Nested strings are made
// by putting the result inside another field.
Bytes StringBytes(const std::string& text) {
    Bytes out;
    PutLength(&out, text.size());
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Puts the parts end to end and adds no lengths. A part written as {0} is a single zero byte,
// while {} is no byte at all.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        for (unsigned char b : p) out.push_back(b);
    }
    return out;
}

// Index of the fields of an Ed25519 certificate (one public field).
enum { kName, kNonce, kPoint, kSerial, kType, kKeyId, kPrincipals, kAfter, kBefore, kCritical, kExtensions,
       kReserved, kCaKey, kSignature };

// One refusal: the trace text, the bytes to send and the message to look for. Other tests below
// use the same rows as agent requests and as file contents, so a row added here is tried there
// too.
struct Hostile {
    std::string what;
    Bytes blob;
    std::string error;  // the parser's message, or a part of it
};

// Every way a certificate must be refused, from the Ed25519 user
// certificate (with its critical options) and the RSA one.
std::vector<Hostile> HostileCertificates() {
    std::vector<Hostile> table;
    // The base for most rows. It has to be a certificate that parses, or rows would be refused for
    // a reason of its own.
    const Bytes good = PubLineBlob(CertText("ed25519-user-cert.pub"));
    const std::vector<Field> fields = Split(good, 1);
    // Replaces the content of one field in a copy, so rows do not build on each other. The CA
    // signature is not made again. A row that expects a more exact message than the signature's
    // thus also shows that this check comes before the signature check.
    auto changed = [&](int index, const Bytes& bytes) {
        std::vector<Field> f = fields;
        f[size_t(index)].bytes = bytes;
        return Join(f);
    };
    // These are the parser's own words and stand in the order of Split's fields for Ed25519, since
    // the loops below index both with the same number.
    const char* const kFieldNames[] = {"type name",   "nonce",        "public key",       "serial",
                                       "type",        "key id",       "valid principals", "valid after",
                                       "valid before", "critical options", "extensions", "reserved field",
                                       "signature key", "signature"};
    // Cut at every byte: within each field, the message names it.
    size_t fieldStart = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
        // A string field also covers its four length bytes. The type name has 32 characters, so
        // its field is 36 bytes long.
        const size_t size = (fields[f].kind == Field::kString ? 4 : 0) + fields[f].bytes.size();
        // Each row keeps the first cut bytes. Cuts 0 to 35 fall in the type name; cut 36 keeps the
        // whole name and is the first to be reported as the nonce. The full length is never
        // reached, as that would be the valid certificate.
        for (size_t cut = fieldStart; cut < fieldStart + size; ++cut) {
            // Past the type name the kind is known; before, the name itself is cut.
            table.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + long(cut)),
                             std::string("the certificate ends within its ") + kFieldNames[f]});
        }
        fieldStart += size;
    }
    table.push_back({"a byte after the signature", Cat({good, {0}}), "1 bytes follow the certificate's signature"});
    // Four length bytes and one character make the five in the message. Well-formed data after the
    // end is refused just like a stray byte.
    table.push_back({"a string after the signature", Cat({good, StringBytes("x")}), "5 bytes follow"});
    {
        Bytes bad = good;
        // The last byte lies inside the signature field, so all lengths stay right and only the
        // signature itself is wrong.
        bad.back() ^= 1;
        table.push_back({"signature changed", bad, "the CA signature does not verify"});
    }
    table.push_back({"key id changed after signing", changed(kKeyId, BytesOf("someone else")),
                     "the CA signature does not verify"});
    table.push_back({"principals changed after signing", changed(kPrincipals, StringBytes("root")),
                     "the CA signature does not verify"});
    // Eight bytes of 0xff put the end as late as the field can express. The value is well formed,
    // so only the signature gives the change away.
    table.push_back({"valid before changed after signing", changed(kBefore, Bytes(8, 0xff)),
                     "the CA signature does not verify"});
    {
        // The certificate of another key: the point of a second Ed25519 key.
        const Bytes other = PubLineBlob(FixtureText("ed25519-zero.pub"));
        // The last 32 bytes of a plain Ed25519 blob are its point. It is a readable key, so the
        // row gets past the public key check and fails where the certificate is tied to its CA.
        table.push_back({"certificate of another key", changed(kPoint, Bytes(other.end() - 32, other.end())),
                         "the CA signature does not verify"});
    }
    table.push_back({"unknown type", changed(kName, BytesOf("ssh-ed448-cert-v01@openssh.com")),
                     "unknown certificate type ssh-ed448-cert-v01@openssh.com"});
    table.push_back({"plain key name", changed(kName, BytesOf("ssh-ed25519")), "unknown certificate type ssh-ed25519"});
    // Type names are compared exactly, with upper and lower case distinct.
    table.push_back({"type name in other letters", changed(kName, BytesOf("SSH-ED25519-CERT-V01@OPENSSH.COM")),
                     "unknown certificate type SSH-ED25519-CERT-V01@OPENSSH.COM"});
    // The hex escape ends at '[', so this is the single byte 0x1b. The name comes from the input
    // and goes into a message, so the control character has to come out as '?' there.
    table.push_back({"control characters in the type name", changed(kName, BytesOf("ssh-\x1b[2J-cert-v01@openssh.com")),
                     "unknown certificate type ssh-?[2J-cert-v01@openssh.com"});
    table.push_back({"type 3", changed(kType, {0, 0, 0, 3}), "its certificate type 3 is neither user (1) nor host (2)"});
    table.push_back({"type 0", changed(kType, {0, 0, 0, 0}), "neither user (1) nor host (2)"});
    // An Ed25519 point has 32 bytes. The expected message names the public key, so a short point
    // must be caught before the signature is looked at.
    table.push_back({"point too short", changed(kPoint, Bytes(31, 1)), "its public key does not read"});
    // The second principal claims nine bytes and has one. The outer field is framed correctly,
    // which leaves the fault to the reader of the inner list.
    table.push_back({"principal cut", changed(kPrincipals, Cat({StringBytes("alice"), {0, 0, 0, 9, 'b'}})),
                     "its valid principals do not parse"});
    // The length is 4294967295, which would be -1 in a signed 32-bit number. A check that only
    // asks whether the length exceeds the rest would let it through in signed arithmetic.
    table.push_back({"principal with a huge length", changed(kPrincipals, {0xff, 0xff, 0xff, 0xff, 'a'}),
                     "its valid principals do not parse"});
    // A single byte is left after "alice", too few for another length. The list must be used up
    // exactly.
    table.push_back({"principal list with a stray byte", changed(kPrincipals, Cat({StringBytes("alice"), {0}})),
                     "its valid principals do not parse"});
    // Options and extensions are pairs of a name and its data, so a name at the end of the field
    // with nothing after it is half a pair.
    table.push_back({"option without data", changed(kCritical, StringBytes("force-command")),
                     "its critical options do not parse"});
    table.push_back({"options out of order",
                     changed(kCritical, Cat({StringBytes("source-address"), StringBytes(""), StringBytes("force-command"),
                                             StringBytes("")})),
                     "its critical options do not parse"});
    // Both pairs are well formed on their own, a flag with empty data, so it is the repeated name
    // that is refused: names must rise strictly.
    table.push_back({"option twice",
                     changed(kExtensions, Cat({StringBytes("permit-pty"), StringBytes(""), StringBytes("permit-pty"),
                                               StringBytes("")})),
                     "its extensions do not parse"});
    // The data of force-command is itself a wire string. Here its first four bytes "/bin" are read
    // as the length 0x2f62696e, nearly 795 million, with the five bytes of "/true" left.
    table.push_back({"force-command whose data is no string",
                     changed(kCritical, Cat({StringBytes("force-command"), StringBytes("/bin/true")})),
                     "its critical options do not parse"});
    // A flag carries its meaning by being present, so its data must be empty.
    table.push_back({"flag extension with data", changed(kExtensions, Cat({StringBytes("permit-pty"), StringBytes("x")})),
                     "its extensions do not parse"});
    table.push_back({"extension with a huge length", changed(kExtensions, {0x7f, 0xff, 0xff, 0xff}),
                     "its extensions do not parse"});
    {
        // A CA key that is itself a certificate.
        table.push_back({"chained certificate", changed(kCaKey, good), "its signature key is itself a certificate"});
        // Join writes the shortened length in front, so the certificate's own framing holds and it
        // is the key inside that ends one byte early.
        table.push_back({"CA key cut", changed(kCaKey, Bytes(fields[kCaKey].bytes.begin(), fields[kCaKey].bytes.end() - 1)),
                         "its signature key does not read"});
        table.push_back({"CA key with a byte after it", changed(kCaKey, Cat({fields[kCaKey].bytes, {0}})),
                         "its signature key does not read"});
        table.push_back({"empty CA key", changed(kCaKey, {}), "its signature key does not read"});
        // The signature names its own algorithm, and this one is not the CA key's. It is well
        // framed, so the row is refused by the signature check and not by the reader.
        table.push_back({"signature of another algorithm",
                         changed(kSignature, Cat({StringBytes("ssh-rsa"), StringBytes(std::string(64, 'x'))})),
                         "the CA signature does not verify"});
    }
    // A huge length in place of every string's length.
    fieldStart = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].kind == Field::kString) {
            // The first two are negative as signed 32-bit numbers and the third is the largest
            // positive one, where adding to an offset would overflow. The blob's own size looks
            // plausible, but it is always more than what is left, since at least the four length
            // bytes have been read by then.
            for (uint32_t huge : {0xffffffffu, 0x80000000u, 0x7fffffffu, uint32_t(good.size())}) {
                Bytes bad = good;
                bad[fieldStart] = static_cast<unsigned char>(huge >> 24);
                bad[fieldStart + 1] = static_cast<unsigned char>(huge >> 16);
                bad[fieldStart + 2] = static_cast<unsigned char>(huge >> 8);
                bad[fieldStart + 3] = static_cast<unsigned char>(huge);
                table.push_back({std::string("huge length of the ") + kFieldNames[f], bad,
                                 f == 0 ? "the certificate ends within its type name"
                                        : std::string("the certificate ends within its ") + kFieldNames[f]});
            }
        }
        // Moves on by the same sum as in the cutting loop; number fields are skipped but still
        // have to be counted.
        fieldStart += (fields[f].kind == Field::kString ? 4 : 0) + fields[f].bytes.size();
    }
    // RSA: a modulus with a leading zero byte too many is not the key's own form.
    {
        const Bytes rsa = PubLineBlob(CertText("rsa2048-user-cert.pub"));
        std::vector<Field> f = Split(rsa, 2);
        // With two public fields, RSA's modulus is field 3, after the name, the nonce and the
        // exponent. Join counts the extra byte in the length, so the number has the same value and
        // only its form is wrong.
        f[3].bytes.insert(f[3].bytes.begin(), 0);
        table.push_back({"RSA modulus not canonical", Join(f), "its public key does not read"});
        std::vector<Field> g = Split(rsa, 2);
        // The enum is laid out for one public field. RSA has one more, so its signature is at 13 +
        // 1 = 14.
        g[kSignature + 1].bytes.back() ^= 0x40;
        table.push_back({"RSA certificate's Ed25519 CA signature changed", Join(g), "the CA signature does not verify"});
        // The DSA certificate is signed with rsa-sha2-512: change its method.
        const Bytes dsa = PubLineBlob(CertText("dsa1024-user-cert.pub"));
        std::vector<Field> d = Split(dsa, 4);
        // DSA has four public fields, three more than the enum assumes, which puts the signature
        // at 13 + 3 = 16.
        Bytes& signature = d[kSignature + 3].bytes;
        // The signature starts with a string: four length bytes, then the twelve characters of
        // "rsa-sha2-512", whose last is at 4 + 11 = 15. The check makes sure that the fixture
        // still uses this method before the byte is changed.
        EXPECT_EQ(signature[4 + 11], '2');
        signature[4 + 11] = '3';  // "rsa-sha2-512" -> "rsa-sha2-513"
        table.push_back({"RSA CA signature of an unknown method", Join(d), "the CA signature does not verify"});
    }
    return table;
}

TEST(CertificateParser, EveryHostileCertificateIsRefusedWithItsReason) {
    const std::vector<Hostile> table = HostileCertificates();
    // Cutting alone gives one row for each byte of the certificate. This guards against a table
    // that comes out nearly empty, with which the loop below would pass without testing anything.
    ASSERT_GT(table.size(), 300u);
    for (const Hostile& h : table) {
        SCOPED_TRACE(h.what);
        ExactBuffer blob(h.blob);
        CString error;
        Certificate* certificate = ParseCertificate(blob.data(), blob.length(), nullptr, &error);
        EXPECT_EQ(certificate, nullptr);
        // On a passing row this is null. It matters when a row fails: EXPECT lets the test go on,
        // and the unwanted certificate is still released.
        ReleaseCertificate(certificate);
        // The text is looked for within the message, so a row may give just the telling part, such
        // as "5 bytes follow".
        EXPECT_NE(std::string(error).find(h.error), std::string::npos) << "got: " << error.GetString();
        // The parser works on the caller's bytes, so a refusal must not have altered them.
        EXPECT_TRUE(blob.Unchanged(h.blob));
    }
}

// The counterpart to the table above. It includes the three certificates that the hostile rows are
// made from, so a parser that refuses everything cannot pass both tests.
TEST(CertificateParser, TheUntouchedCertificatesParse) {
    for (const char* name : {"ed25519-user-cert.pub", "rsa2048-user-cert.pub", "dsa1024-user-cert.pub",
                             "ecdsa521-user-cert.pub", "ecdsa384-user-cert.pub", "ed25519-rsa256-user-cert.pub"}) {
        const Bytes blob = PubLineBlob(CertText(name));
        CString error;
        Certificate* certificate = ParseCertificate(blob.data(), int32_t(blob.size()), nullptr, &error);
        EXPECT_NE(certificate, nullptr) << name << ": " << error.GetString();
        // The pointer is tested instead of asserted, so one bad fixture does not keep the others
        // from being tried.
        if (certificate) {
            EXPECT_TRUE(certificate->caVerified) << name;
        }
        ReleaseCertificate(certificate);
    }
}

TEST(CertificateParser, ACaOfAnotherAlgorithmIsNotChecked) {
    // An Ed448 CA (not ours): the certificate reads, marked unchecked.
    const Bytes good = PubLineBlob(CertText("ed25519-user-cert.pub"));
    std::vector<Field> f = Split(good, 1);
    // 57 and 114 bytes are the sizes of an Ed448 key and signature. The content is filler, which
    // can do no harm to the result because the signature is not checked.
    f[kCaKey].bytes = Cat({StringBytes("ssh-ed448"), StringBytes(std::string(57, 'k'))});
    f[kSignature].bytes = Cat({StringBytes("ssh-ed448"), StringBytes(std::string(114, 's'))});
    const Bytes blob = Join(f);
    CString error;
    Certificate* certificate = ParseCertificate(blob.data(), int32_t(blob.size()), nullptr, &error);
    ASSERT_NE(certificate, nullptr) << error.GetString();
    // A CA algorithm that cannot be checked is not a refusal, whereas a signature that was checked
    // and fails is one. Code that relies on the CA must therefore look at caVerified and not only
    // at a successful parse.
    EXPECT_FALSE(certificate->caVerified);
    EXPECT_STREQ(certificate->caAlgorithm, "ssh-ed448");
    ReleaseCertificate(certificate);
}

// With a kind given, the blob's type name must be that kind's. The RSA certificate used here
// parses when no kind is named, so the mismatch is the sole reason for refusing it.
TEST(CertificateParser, AKindNamedMustBeTheBlobs) {
    const Bytes blob = PubLineBlob(CertText("rsa2048-user-cert.pub"));
    CString error;
    const CertificateKind* ed25519 = CertificateKindOfAlgorithm(&kSshEd25519CertAlgorithm);
    EXPECT_EQ(ParseCertificate(blob.data(), int32_t(blob.size()), ed25519, &error), nullptr);
    EXPECT_STREQ(error, "a ssh-rsa-cert-v01@openssh.com certificate where ssh-ed25519-cert-v01@openssh.com was named");
    // The algorithm's own entry point has to refuse as well, not only the parser called directly.
    EXPECT_EQ(kSshEd25519CertAlgorithm.fromPublicBlob(blob.data(), int(blob.size())), nullptr);
}

// ---- The key store ----

struct Identity {
    Bytes blob;
    std::string comment;
};

std::vector<Identity> Identities() {
    const Bytes body = IdentityListBody(false);
    std::vector<Identity> out;
    // The first four bytes of the body are the number of identities. They are skipped and the list
    // is read until the bytes run out. The cursor points into body, so each blob and comment is
    // copied before the function returns.
    WireCursor c = {body.data() + 4, int32_t(body.size() - 4)};
    while (c.remaining > 0) {
        int32_t n = 0, m = 0;
        const unsigned char* blob = GetString(&c, &n);
        const unsigned char* comment = blob ? GetString(&c, &m) : nullptr;
        // The loop has to end here: after a failed read the cursor need not have moved, and going
        // on could repeat forever.
        if (!comment) {
            ADD_FAILURE() << "broken identity list";
            break;
        }
        out.push_back({Bytes(blob, blob + n), std::string(reinterpret_cast<const char*>(comment), size_t(m))});
    }
    return out;
}

// One request through the core; the reply's bytes.
Bytes Ask(unsigned char type, const Bytes& body) {
    // The reply is written over the request in the same buffer, so it is given the largest message
    // size and not just the request's. The body must leave room for the five bytes of header.
    std::vector<unsigned char> buffer(kAgentMaxMessageLength);
    // The length counts the type byte and the body but not its own four bytes: an empty body gives
    // 1.
    const uint32_t n = uint32_t(body.size() + 1);
    buffer[0] = static_cast<unsigned char>(n >> 24);
    buffer[1] = static_cast<unsigned char>(n >> 16);
    buffer[2] = static_cast<unsigned char>(n >> 8);
    buffer[3] = static_cast<unsigned char>(n);
    buffer[4] = type;
    std::copy(body.begin(), body.end(), buffer.begin() + 5);
    const int length = GetAgentCore()->AnswerRequest(buffer.data(), int(buffer.size()));
    // A length of zero or less means no reply and becomes an empty result, which Succeeded and
    // SignWith both take as a refusal.
    return Bytes(buffer.begin(), buffer.begin() + (length > 0 ? length : 0));
}

// A success reply is exactly five bytes: the length and the type. The size is tested first, so an
// empty reply is never indexed.
bool Succeeded(const Bytes& reply) { return reply.size() == 5 && reply[4] == kAgentSuccess; }

Bytes StringOf(const Bytes& bytes) {
    Bytes out;
    PutLength(&out, bytes.size());
    for (unsigned char b : bytes) out.push_back(b);
    return out;
}

// The signature blob of a sign request, or empty when refused.
Bytes SignWith(const Bytes& blob, const Bytes& data, uint32_t flags) {
    Bytes flagsWord;
    // PutLength writes any 32-bit number big-endian, which is also the form of the flags at the
    // end of a sign request.
    PutLength(&flagsWord, flags);
    const Bytes reply = Ask(kSsh2SignRequest, Cat({StringOf(blob), StringOf(data), flagsWord}));
    // The nine bytes are the message length (4), the type (1) and the length of the signature
    // string (4). What follows them is the signature blob.
    if (reply.size() < 9 || reply[4] != kSsh2SignResponse) return {};
    return Bytes(reply.begin() + 9, reply.end());
}

// A signature blob begins with its method name as a wire string. A blob that cannot be read, such
// as the empty one of a refused request, gives an empty name.
std::string SignatureName(const Bytes& signature) {
    WireCursor c = {signature.data(), int32_t(signature.size())};
    int32_t n = 0;
    const unsigned char* name = GetString(&c, &n);
    return name ? std::string(reinterpret_cast<const char*>(name), size_t(n)) : "";
}

// The first of the two plain algorithms that can read the blob decides the result. Only RSA and
// Ed25519 are tried, so a test with another key type needs it added to the list, or it gets false.
bool Verifies(const Bytes& plainBlob, const Bytes& signature, const Bytes& data) {
    for (const KeyAlgorithm* a : {&kSshRsaCertAlgorithm, &kSshEd25519CertAlgorithm}) {
        const KeyAlgorithm* plain = CertificateKindOfAlgorithm(a)->plain;
        void* key = plain->fromPublicBlob(plainBlob.data(), int(plainBlob.size()));
        if (!key) continue;
        // RSA's table checks "ssh-rsa" only; the SHA-2 methods are checked as a CA's are.
        const int ok = plain == &kSshRsaAlgorithm
                           ? RsaVerifyAnyMethod(static_cast<const RsaKey*>(key), signature.data(), int32_t(signature.size()),
                                                data.data(), int32_t(data.size()))
                           : plain->verifySignature(key, signature.data(), int(signature.size()), data.data(), int(data.size()));
        plain->freeKey(key);
        // Only 1 counts as verified; any other return value is a failure.
        return ok == 1;
    }
    return false;
}

struct CertifiedFile {
    Bytes certificate;
    Bytes plain;
};

// Reads the expected blobs from the .pub file and not from the loaded key or the store, so the
// store is compared with something it did not produce. The plain blob points into the parsed
// certificate and is copied before the release.
CertifiedFile BlobsOf(const std::string& listing) {
    const Bytes certificate = PubLineBlob(CertText(listing + "-cert.pub"));
    Certificate* parsed = ParseCertificate(certificate.data(), int32_t(certificate.size()), nullptr, nullptr);
    EXPECT_NE(parsed, nullptr);
    CertifiedFile out{certificate, parsed ? Bytes(parsed->plainBlob, parsed->plainBlob + parsed->plainLength) : Bytes()};
    ReleaseCertificate(parsed);
    return out;
}

// Adds through the agent core as a user's file would be, unlike LoadCertFile, which yields a key
// outside the store. The message is dropped; tests that care about it call AddKeyFile themselves.
bool AddFile(const std::string& name, const std::string& passphrase = "") {
    const Bytes data = CertFixture(name);
    CString message;
    return GetAgentCore()->AddKeyFile(data.data(), int(data.size()), passphrase.c_str(), message) != 0;
}

// The core is shared by the whole test program, so the store is emptied before and after each
// test. Without this the exact identity counts below would depend on which tests ran earlier.
class CertificateStore : public ::testing::Test {
protected:
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
};

TEST_F(CertificateStore, ACertifiedFileGivesTheCertificateAndTheKeyWithTheFilesComment) {
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    const CertifiedFile blobs = BlobsOf("ed25519-user");
    const std::vector<Identity> list = Identities();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].blob, blobs.plain);  // "ssh-ed25519" sorts before the certificate
    EXPECT_EQ(list[1].blob, blobs.certificate);
    EXPECT_EQ(list[0].comment, "ed25519.ppk comment");
    EXPECT_EQ(list[1].comment, "ed25519.ppk comment");
    // Again: both are held, nothing changes.
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    EXPECT_EQ(Identities().size(), 2u);
}

// The certificate identifies the key but does not change the signature: its name is the plain
// method's, and the flags choose between the RSA hashes just as for the plain key.
TEST_F(CertificateStore, TheCertificateSignsWithItsKeyAndTheRsaFlagsHold) {
    ASSERT_TRUE(AddFile("rsa2048-user-cert.ppk"));
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    const Bytes data = BytesOf("session identifier and request");
    const CertifiedFile rsa = BlobsOf("rsa2048-user");
    const struct {
        uint32_t flags;
        const char* name;
    } kFlags[] = {{0, "ssh-rsa"}, {kAgentRsaSha2_256, "rsa-sha2-256"}, {kAgentRsaSha2_512, "rsa-sha2-512"}};
    for (const auto& f : kFlags) {
        const Bytes signature = SignWith(rsa.certificate, data, f.flags);
        // With flags 0 the name is "ssh-rsa"; neither here nor for Ed25519 below does the
        // certificate's type name appear in a signature.
        EXPECT_EQ(SignatureName(signature), f.name);
        EXPECT_TRUE(Verifies(rsa.plain, signature, data)) << f.name;
        // The same signature as the plain key's: RSA signatures are deterministic.
        EXPECT_EQ(signature, SignWith(rsa.plain, data, f.flags));
    }
    const CertifiedFile ed = BlobsOf("ed25519-user");
    const Bytes signature = SignWith(ed.certificate, data, 0);
    EXPECT_EQ(SignatureName(signature), "ssh-ed25519");
    EXPECT_TRUE(Verifies(ed.plain, signature, data));
}

// One file makes two entries that live separately. Each can be removed without the other, and
// adding the file again fills in just the one that is missing.
TEST_F(CertificateStore, RemovingTheCertificateLeavesTheKeyAndRemoveAllTakesBoth) {
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    const CertifiedFile blobs = BlobsOf("ed25519-user");
    EXPECT_TRUE(Succeeded(Ask(kSsh2RemoveIdentity, StringOf(blobs.certificate))));
    std::vector<Identity> list = Identities();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].blob, blobs.plain);
    // The private key is still held under its plain blob, but a request is matched by the blob it
    // names, so the removed certificate no longer signs.
    EXPECT_TRUE(SignWith(blobs.certificate, BytesOf("x"), 0).empty());
    // The file again: the certificate comes back beside the key.
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    EXPECT_EQ(Identities().size(), 2u);
    // Removing the key leaves the certificate, and the file brings the key back.
    EXPECT_TRUE(Succeeded(Ask(kSsh2RemoveIdentity, StringOf(blobs.plain))));
    ASSERT_EQ(Identities().size(), 1u);
    EXPECT_EQ(Identities()[0].blob, blobs.certificate);
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    EXPECT_EQ(Identities().size(), 2u);
    EXPECT_TRUE(Succeeded(Ask(kSsh2RemoveAllIdentities, {})));
    EXPECT_TRUE(Identities().empty());
}

TEST_F(CertificateStore, EncryptedCertifiedFilesOfBothVersionsLoad) {
    for (const char* name : {"ed25519-enc-user-cert.ppk", "ed25519-enc-user-v2-cert.ppk", "rsa2048-enc-user-cert.ppk"}) {
        SCOPED_TRACE(name);
        // Each round needs an empty store, since the checks count from zero and expect exactly
        // two.
        GetAgentCore()->RemoveAllKeys();
        EXPECT_FALSE(AddFile(name, "wrong"));
        EXPECT_TRUE(Identities().empty());
        ASSERT_TRUE(AddFile(name, FixturePassphrase()));
        EXPECT_EQ(Identities().size(), 2u);
    }
}

// The private fields of an agent add of the certified key: its plain agent
// fields after the public ones, built from the plain key's own fields.
Bytes PrivateAgentFields(const UserKey* key) {
    const CertificateKind* kind = CertificateKindOfAlgorithm(key->algorithm);
    const Certificate* certificate = CertificateOfKey(key->algorithm, key->keyData);
    void* plain = kind->plain->createKey(certificate->plainBlob, certificate->plainLength, nullptr, 0);
    // The first call shows that the plain algorithm makes no key from public data alone here. The
    // second gives it the certified key's private blob, which therefore has the same form as a
    // plain key's.
    EXPECT_EQ(plain, nullptr);  // no private part: refused
    int privateLength = 0;
    unsigned char* privateBlob = key->algorithm->privateBlob(key->keyData, &privateLength);
    plain = kind->plain->createKey(certificate->plainBlob, certificate->plainLength, privateBlob, privateLength);
    FreeMemory(privateBlob);
    // With no buffer the call only reports the size needed; the second call fills it.
    const int needed = kind->plain->toAgentFields(plain, nullptr, 0);
    Bytes fields(size_t(needed > 0 ? needed : 0));
    kind->plain->toAgentFields(plain, fields.data(), needed);
    kind->plain->freeKey(plain);
    WireCursor c = {fields.data(), int32_t(fields.size())};
    // The plain agent form repeats the public key, which an add with a certificate leaves out.
    // Skipping that many strings leaves the cursor at the first private field. For Ed25519 this is
    // one string of 64 bytes, the seed followed by the point, or 68 bytes with its length.
    for (int i = 0; i < kind->publicFields; ++i) {
        int32_t n = 0;
        GetString(&c, &n);
    }
    const unsigned char* end = fields.data() + fields.size();
    return Bytes(c.position, end);
}

// The body of an add request. The certificate is wrapped as one string, while the private fields
// go in as they are because each already carries its own length.
Bytes CertificateAdd(const std::string& type, const Bytes& certificate, const Bytes& privateFields,
                     const std::string& comment) {
    return Cat({StringBytes(type), StringOf(certificate), privateFields, StringBytes(comment)});
}

TEST_F(CertificateStore, AnAgentAddCarriesTheCertificateAndOnlyThePrivateFields) {
    for (const char* listing : {"rsa2048-user", "dsa1024-user", "ecdsa256-user", "ecdsa384-user", "ecdsa521-user",
                                "ed25519-user"}) {
        SCOPED_TRACE(listing);
        GetAgentCore()->RemoveAllKeys();
        UserKey* key = LoadCertFile(std::string(listing) + "-cert.ppk", "");
        ASSERT_NE(key, nullptr);
        const Bytes certificate = BlobOf(key);
        const Bytes fields = PrivateAgentFields(key);
        // The table writes the same form.
        const int needed = key->algorithm->toAgentFields(key->keyData, nullptr, 0);
        Bytes written(static_cast<size_t>(needed), 0);
        EXPECT_EQ(key->algorithm->toAgentFields(key->keyData, written.data(), needed), needed);
        // The certified algorithm writes the certificate and the private fields, but neither the
        // type name nor the comment; those belong to the request around them.
        EXPECT_EQ(written, Cat({StringOf(certificate), fields}));

        EXPECT_TRUE(Succeeded(Ask(kSsh2AddIdentity, CertificateAdd(key->algorithm->name, certificate, fields, "added"))));
        const std::vector<Identity> list = Identities();
        // An agent add gives one identity, the certificate alone. Adding a file gives two.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].blob, certificate);
        EXPECT_EQ(list[0].comment, "added");
        const Bytes data = BytesOf("to be signed");
        const Bytes signature = SignWith(certificate, data, 0);
        ASSERT_FALSE(signature.empty());
        const Certificate* parsed = CertificateOfKey(key->algorithm, key->keyData);
        // The key inside the parsed certificate checks the signature, so what the agent signed
        // with must match the certificate's public key. Flags 0 matter for RSA, whose plain table
        // checks "ssh-rsa" only.
        EXPECT_EQ(parsed->kind->plain->verifySignature(parsed->publicKey, signature.data(), int(signature.size()),
                                                      data.data(), int(data.size())),
                  1);
        if (!parsed->kind->modulusFirst) {
            // OpenSSH's ssh-add form: the key's public fields again before the private ones.
            GetAgentCore()->RemoveAllKeys();
            const Bytes plain(parsed->plainBlob, parsed->plainBlob + parsed->plainLength);
            // Skips the type name and its length to reach the public fields. For "ssh-ed25519"
            // this is 4 + 11 = 15 bytes, leaving the 36 of the framed point.
            const Bytes repeated(plain.begin() + 4 + long(std::strlen(parsed->kind->plain->name)), plain.end());
            EXPECT_TRUE(Succeeded(
                Ask(kSsh2AddIdentity, CertificateAdd(key->algorithm->name, certificate, Cat({repeated, fields}), "again"))));
            // The store was emptied before this add, so the one identity can only come from the
            // repeated form.
            EXPECT_EQ(Identities().size(), 1u);
        }
        DestroyUserKey(key);
    }
}

TEST_F(CertificateStore, HostileAddsAreRefusedWithTheStoreUnchanged) {
    // Fills the store with an unrelated certified key first. "Unchanged" is then a comparison of
    // real entries and would show one being lost or altered, not just one being added.
    ASSERT_TRUE(AddFile("ecdsa256-user-cert.ppk"));
    const Bytes before = IdentityListBody(false);
    UserKey* key = LoadCertFile("ed25519-user-cert.ppk", "");
    ASSERT_NE(key, nullptr);
    const Bytes fields = PrivateAgentFields(key);
    const std::string type = key->algorithm->name;
    std::vector<std::pair<std::string, Bytes>> adds;
    // All rows go under the Ed25519 type name with good private fields, including those built from
    // the RSA and DSA certificates, so the certificate is what each add is refused for.
    for (const Hostile& h : HostileCertificates()) adds.push_back({h.what, CertificateAdd(type, h.blob, fields, "c")});
    const Bytes good = BlobOf(key);
    // The private fields of another key.
    UserKey* other = LoadCertFile("ed25519-expired-cert.ppk", "");
    ASSERT_NE(other, nullptr);
    Bytes otherFields = PrivateAgentFields(other);
    // A label without a request; the loop skips it because its body is empty. The add it speaks of
    // is made after the loop.
    adds.push_back({"same key, other certificate: accepted below", {}});
    UserKey* rsa = LoadCertFile("rsa2048-user-cert.ppk", "");
    ASSERT_NE(rsa, nullptr);
    adds.push_back({"RSA certificate with the Ed25519 fields", CertificateAdd("ssh-rsa-cert-v01@openssh.com", BlobOf(rsa), fields, "c")});
    adds.push_back({"RSA fields with another Ed25519 certificate",
                    CertificateAdd("ssh-rsa-cert-v01@openssh.com", good, PrivateAgentFields(rsa), "c")});
    adds.push_back({"Ed25519 certificate named as RSA", CertificateAdd("ssh-rsa-cert-v01@openssh.com", good, fields, "c")});
    // The type name at the head of the request must be the certificate's own. The plain name is
    // refused although the key and its fields are right.
    adds.push_back({"certificate under the plain name", CertificateAdd("ssh-ed25519", good, fields, "c")});
    adds.push_back({"no private fields", Cat({StringBytes(type), StringOf(good), StringBytes("c")})});
    // The repeated public field is 32 bytes of 1 and not the certificate's point. The repeated
    // form is accepted only with the certificate's own public fields.
    adds.push_back({"public and private fields", Cat({StringBytes(type), StringOf(good), StringOf(Bytes(32, 1)), fields, StringBytes("c")})});
    adds.push_back({"no comment", Cat({StringBytes(type), StringOf(good), fields})});
    adds.push_back({"a byte after the comment", Cat({CertificateAdd(type, good, fields, "c"), {0}})});
    {
        // The 64 bytes with another point after the seed.
        Bytes wrongPoint = fields;
        wrongPoint.back() ^= 1;
        adds.push_back({"64 bytes whose point is not the certificate's", CertificateAdd(type, good, wrongPoint, "c")});
        Bytes wrongSeed = fields;
        // Bytes 0 to 3 are the string's length, so index 4 is the first byte of the seed.
        wrongSeed[4] ^= 1;
        adds.push_back({"seed of another key", CertificateAdd(type, good, wrongSeed, "c")});
    }
    // A DSA x and an ECDSA d of another key: refused by the check against the certificate's public key.
    UserKey* ecdsa = LoadCertFile("ecdsa384-user-cert.ppk", "");
    ASSERT_NE(ecdsa, nullptr);
    {
        Bytes d = PrivateAgentFields(ecdsa);
        // Changing the lowest bit of the last byte keeps the number's length and form. The request
        // still reads correctly, and only the comparison with the public key can find the
        // difference.
        d.back() ^= 1;
        adds.push_back({"ECDSA d of another key", CertificateAdd(ecdsa->algorithm->name, BlobOf(ecdsa), d, "c")});
    }
    UserKey* dsa = LoadCertFile("dsa1024-user-cert.ppk", "");
    ASSERT_NE(dsa, nullptr);
    {
        Bytes x = PrivateAgentFields(dsa);
        x.back() ^= 1;
        adds.push_back({"DSA x of another key", CertificateAdd(dsa->algorithm->name, BlobOf(dsa), x, "c")});
        Bytes rsaFields = PrivateAgentFields(rsa);
        // The last private field is q, so the final byte belongs to it.
        rsaFields.back() ^= 1;
        adds.push_back({"RSA q of another key", CertificateAdd(rsa->algorithm->name, BlobOf(rsa), rsaFields, "c")});
    }
    for (const auto& add : adds) {
        if (add.second.empty()) continue;
        SCOPED_TRACE(add.first);
        EXPECT_FALSE(Succeeded(Ask(kSsh2AddIdentity, add.second)));
        // Compared after every add, so the trace names the row that changed the store and not a
        // later one.
        EXPECT_EQ(IdentityListBody(false), before);
    }
    // The other certificate of the same key with that key's fields is fine.
    EXPECT_TRUE(Succeeded(Ask(kSsh2AddIdentity, CertificateAdd(type, BlobOf(other), otherFields, "c"))));
    // Two identities from the file at the start and one from this add, which brings no plain key
    // with it.
    EXPECT_EQ(Identities().size(), 3u);
    // These keys were loaded outside the store and belong to the test; the store's own are removed
    // by TearDown.
    for (UserKey* k : {key, other, rsa, ecdsa, dsa}) DestroyUserKey(k);
}

TEST_F(CertificateStore, ACertifiedFileWithAnotherKeysPrivatePartIsRefused) {
    // The certified file's public lines with the private lines of another key.
    std::string text = CertText("ed25519-forever-cert.ppk");
    const std::string zero = FixtureText("ed25519-zero.ppk");
    auto privateLines = [](const std::string& t) {
        // The section runs from its heading, with the line count, up to the MAC line. Taking the
        // heading along keeps the count right for the lines that replace the old ones.
        const size_t at = t.find("Private-Lines:");
        return t.substr(at, t.find("Private-MAC:") - at);
    };
    const size_t at = text.find("Private-Lines:");
    // Only this section is exchanged, so the public lines and the Private-MAC line remain those of
    // the certified file.
    text.replace(at, privateLines(text).size(), privateLines(zero));
    const Bytes data(text.begin(), text.end());
    CString message;
    EXPECT_FALSE(GetAgentCore()->AddKeyFile(data.data(), int(data.size()), "", message));
    EXPECT_TRUE(Identities().empty());
}

// What the notification step learns of a sign request: the key id of the
// certificate it names (as ssh-keygen -L shows it), nothing for any other
// key, request or malformed bytes.
TEST_F(CertificateStore, ASignRequestNamesItsCertificatesKeyId) {
    ASSERT_TRUE(AddFile("ed25519-user-cert.ppk"));
    ASSERT_TRUE(AddFile("rsa2048-user-cert.ppk"));
    auto keyIdOfListing = [](const std::string& listing) {
        const std::string text = CertText(listing + ".L");
        // The nine characters are those of Key ID: and the space and opening quote around it, so
        // the position is the first character of the id itself.
        const size_t at = text.find("Key ID: \"") + 9;
        return text.substr(at, text.find('"', at) - at);
    };
    auto request = [](const Bytes& blob) {
        // A whole message this time: the type byte, the blob, the data and four zero bytes of
        // flags, with the length put in front afterwards. Ask is not used because nothing is to be
        // signed.
        Bytes body = Cat({{kSsh2SignRequest}, StringOf(blob), StringOf(BytesOf("data")), Bytes(4, 0)});
        Bytes framed;
        PutLength(&framed, body.size());
        return Cat({framed, body});
    };
    auto named = [](const Bytes& r, size_t length, std::string* keyId) {
        // Takes the first length bytes of the request, so a cut message keeps the length field of
        // the full one and claims more than it has.
        ExactBuffer buffer(r, length);
        CString id;
        const bool found = GetAgentCore()->SignRequestCertificate(buffer.data(), buffer.length(), &id);
        *keyId = id.GetString();
        return found;
    };
    std::string keyId;
    for (const char* listing : {"ed25519-user", "rsa2048-user"}) {
        SCOPED_TRACE(listing);
        const CertifiedFile blobs = BlobsOf(listing);
        const Bytes r = request(blobs.certificate);
        EXPECT_TRUE(named(r, r.size(), &keyId));
        EXPECT_EQ(keyId, keyIdOfListing(listing));
        EXPECT_FALSE(named(request(blobs.plain), request(blobs.plain).size(), &keyId));  // the key itself
        // Every seventh length from 0 up to the full one is tried, and none may name a
        // certificate.
        for (size_t cut = 0; cut < r.size(); cut += 7) EXPECT_FALSE(named(r, cut, &keyId)) << cut;
        Bytes list = r;
        // Byte 4 is the message type. The rest still looks like a sign request, so the type has to
        // be checked.
        list[4] = kSsh2RequestIdentities;
        EXPECT_FALSE(named(list, list.size(), &keyId));
        Bytes other = blobs.certificate;
        // The key id can still be found in these bytes, but the blob matches no held certificate.
        // The answer must come from the store and not from what the request contains.
        other.back() ^= 1;  // a certificate not held
        EXPECT_FALSE(named(request(other), request(other).size(), &keyId));
    }
    // Removed, it is named no more.
    const CertifiedFile blobs = BlobsOf("ed25519-user");
    EXPECT_TRUE(Succeeded(Ask(kSsh2RemoveIdentity, StringOf(blobs.certificate))));
    // The plain key of this certificate is still in the store, which must not be enough to name
    // it.
    EXPECT_FALSE(named(request(blobs.certificate), request(blobs.certificate).size(), &keyId));
}

#if KEYFERRY_TEST_PPK_WRITER
// A certified file whose certificate is refused says why: the
// certificate's own reason, as the plug-in's box shows it after the
// message ("Could not load private key (its certificate is refused: the CA
// signature does not verify)"), before any passphrase is tried.
TEST_F(CertificateStore, ARefusedCertificateGivesItsReason) {
    PpkFields fields = ParsePlainPpk(CertText("ed25519-user-v2-cert.ppk"));
    ASSERT_EQ(fields.algorithm, "ssh-ed25519-cert-v01@openssh.com");
    // An unrelated certified key, so that the comparison with the earlier identities has entries
    // to compare.
    ASSERT_TRUE(AddFile("rsa2048-user-cert.ppk"));
    const std::vector<Identity> before = Identities();
    // The header of the file names the kind, and the loader holds the blob to it. The same kind is
    // passed to the parser below so that both give the same reason.
    const CertificateKind* kind = FindCertificateKind(reinterpret_cast<const unsigned char*>(fields.algorithm.data()),
                                                      int32_t(fields.algorithm.size()));
    ASSERT_NE(kind, nullptr);
    int bad = 0;
    for (const Hostile& h : HostileCertificates()) {
        SCOPED_TRACE(h.what);
        CString parserReason;
        ExactBuffer blob(h.blob);
        // The expected reason is taken from the parser and not from the row, because naming a kind
        // changes some messages: an RSA row is now refused for being RSA before its own fault is
        // reached.
        Certificate* parsed = ParseCertificate(blob.data(), blob.length(), kind, &parserReason);
        ReleaseCertificate(parsed);
        if (parsed) continue;  // of the other kind, say: not refused for this header
        // Each blob is tried in a plain and in an encrypted file, and both must give the same
        // message and reason.
        for (bool encrypted : {false, true}) {
            PpkFields file = fields;
            file.publicBlob = h.blob;
            file.encrypted = encrypted;
            file.passphrase = encrypted ? "a passphrase" : "";
            const std::string text = WritePpk(file);
            const Bytes data(text.begin(), text.end());
            CString message;
            KeyFileOutcome outcome;
            // No passphrase even for the encrypted file: the certificate is
            // looked at first.
            EXPECT_EQ(GetAgentCore()->AddKeyFile(data.data(), int(data.size()), "", message, &outcome), 0);
            EXPECT_EQ(std::string(message), "Could not load private key");
            // The encrypted file, too, must count as damaged and not as needing a passphrase, or
            // the user would be asked for one that cannot help.
            EXPECT_EQ(outcome.failure, kKeyFileDamaged);
            EXPECT_EQ(std::string(outcome.reason), "its certificate is refused: " + std::string(parserReason));
            // A certificate of another kind is refused as that, under this header.
            const bool otherKind = std::string(parserReason).find(" was named") != std::string::npos;
            if (!otherKind) {
                EXPECT_NE(std::string(outcome.reason).find(h.error), std::string::npos) << outcome.reason.GetString();
            }
            const std::vector<Identity> after = Identities();
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(after[i].blob, before[i].blob);
                EXPECT_EQ(after[i].comment, before[i].comment);
            }
        }
        // Counts the rows that reached this point with a signature fault, so the check after the
        // loop notices if they were all skipped or had gone from the table.
        if (h.error == "the CA signature does not verify") ++bad;
    }
    EXPECT_GE(bad, 5);
}
#endif

}  // namespace
