// The key list text over keys loaded from the puttygen fixtures: every line
// is puttygen's own MD5 fingerprint text with tabs between the fields, then
// the SHA-256 fingerprint (OpenSSL's digest in OpenSSH's form) and the
// comment, SSH-1 keys first, SSH-2 keys in the order of their public blobs
// (puttygen's .pub export), and no line beyond 511 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "agent/counted_tree.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "pubkey/rsa.h"
#include "tests/keyfiles/test_support.h"

namespace {

class KeyListText : public ::testing::Test {
protected:
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }

    static void Add(const std::string& file, const std::string& passphrase = "") {
        Bytes data = Fixture(file);
        CString message;
        ASSERT_NE(GetAgentCore()->AddKeyFile(data.data(), static_cast<int>(data.size()), passphrase.c_str(), message),
                  0)
            << file << ": " << message.GetString();
    }

    static std::vector<std::string> Lines() {
        CStringArray lines;
        GetAgentCore()->BuildKeyListText(lines);
        return Strings(lines);
    }
    static std::vector<std::string> LinesAt(uint64_t now) {
        CStringArray lines;
        GetAgentCore()->BuildKeyListText(lines, now);
        return Strings(lines);
    }
    static std::vector<std::string> Strings(const CStringArray& lines) {
        std::vector<std::string> out;
        for (int i = 0; i < lines.GetSize(); ++i) out.push_back(lines[i].str());
        return out;
    }
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// puttygen's fingerprint text with the first two blanks made tabs.
std::string Tabbed(std::string text) {
    for (int i = 0; i < 2; ++i) {
        size_t blank = text.find(' ');
        if (blank != std::string::npos) text[blank] = '\t';
    }
    return text;
}

Bytes PubBlob(const std::string& base) { return OpenSshLineBlob(FixtureText(base + ".pub")); }

// OpenSSH's form of a SHA-256 fingerprint, by OpenSSL's digest and Base64.
std::string Sha256Text(const Bytes& data) {
    std::string base64 = OracleBase64Encode(OracleDigest("SHA256", data));
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    return "SHA256:" + base64;
}

// An SSH-1 key's fingerprint material: the modulus then the exponent,
// big-endian without leading zeros (its MD5 is the fixture's .fp).
Bytes Ssh1Material(const RsaKey* key) {
    Bytes n = BnBytes(FromBignum(key->modulus).get());
    Bytes e = BnBytes(FromBignum(key->exponent).get());
    n.insert(n.end(), e.begin(), e.end());
    return n;
}

// "ssh1", bits, MD5 (from the fixture's .fp, "<bits> <md5> <comment>"),
// SHA-256 of the held key's numbers.
std::string Ssh1Head(const std::string& fp, const RsaKey* key) {
    const size_t md5End = fp.find(' ', fp.find(' ') + 1);
    const std::string bitsAndMd5 = fp.substr(0, md5End);
    EXPECT_EQ(FingerprintHex(OracleMd5(Ssh1Material(key))), bitsAndMd5.substr(bitsAndMd5.find(' ') + 1));
    return "ssh1\t" + Tabbed(bitsAndMd5) + "\t" + Sha256Text(Ssh1Material(key));
}

const RsaKey* OnlySsh1Key() { return static_cast<const RsaKey*>(CountedTreeElementAt(GetAgentCore()->m_ssh1Keys, 0)); }

TEST_F(KeyListText, NoKeysNoLines) { EXPECT_TRUE(Lines().empty()); }

TEST_F(KeyListText, LinesFromPuttygenFingerprints) {
    const std::vector<std::string> ssh2 = {"rsa2048", "dsa1024", "rsa1024", "dsa2048-enc"};
    for (const std::string& base : ssh2)
        Add(base + ".ppk", base.find("-enc") != std::string::npos ? FixturePassphrase() : "");
    Add("ssh1-1024.key");

    // SSH-2 keys in the order of their public blobs, the shorter first on a tie.
    std::vector<std::string> order = ssh2;
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        Bytes x = PubBlob(a), y = PubBlob(b);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    // The SSH-1 fingerprint file ends with the comment; the SHA-256
    // fingerprint comes between it and the MD5 one.
    const std::string fp1 = Trimmed(FixtureText("ssh1-1024.fp"));
    std::vector<std::string> expected = {Ssh1Head(fp1, OnlySsh1Key()) + "\t" +
                                         fp1.substr(fp1.find(' ', fp1.find(' ') + 1) + 1)};
    for (const std::string& base : order)
        expected.push_back(Tabbed(Trimmed(FixtureText(base + ".fp"))) + "\t" + Sha256Text(PubBlob(base)) + "\t" +
                           base + ".ppk comment");
    EXPECT_EQ(Lines(), expected);
}

// Replaces the comment of the only key of the list.
void SetOnlyComment(CountedTree* list, bool ssh1, const std::string& comment) {
    ASSERT_EQ(CountedTreeCount(list), 1);
    char** field = ssh1 ? &static_cast<RsaKey*>(CountedTreeElementAt(list, 0))->comment
                        : &static_cast<UserKey*>(CountedTreeElementAt(list, 0))->comment;
    FreeMemory(*field);
    *field = comment.empty() && ssh1 ? nullptr : DuplicateString(comment.c_str());
}

TEST_F(KeyListText, CommentsLongAndEmpty) {
    Add("rsa1024.ppk");
    Add("ssh1-2048.key");
    const std::string fp2 = Tabbed(Trimmed(FixtureText("rsa1024.fp"))) + "\t" + Sha256Text(PubBlob("rsa1024"));
    const std::string fp1 = Ssh1Head(Trimmed(FixtureText("ssh1-2048.fp")), OnlySsh1Key());
    const std::string long_comment(600, 'c');
    struct Case {
        const char* what;
        std::string comment;
        std::string ssh2, ssh1;
    };
    const Case cases[] = {
        {"600 characters", long_comment, (fp2 + "\t" + long_comment).substr(0, 511),
         (fp1 + "\t" + long_comment).substr(0, 511)},
        {"blanks stay in the comment", "a b  c", fp2 + "\ta b  c", fp1 + "\ta b  c"},
        {"empty", "", fp2 + "\t", fp1},
    };
    CAgentCore* core = GetAgentCore();
    for (const Case& c : cases) {
        SetOnlyComment(core->m_ssh2Keys, false, c.comment);
        SetOnlyComment(core->m_ssh1Keys, true, c.comment);
        std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0], c.ssh1) << c.what;
        EXPECT_EQ(lines[1], c.ssh2) << c.what;
        for (const std::string& line : lines) EXPECT_LE(line.size(), 511u) << c.what;
    }
    EXPECT_EQ(Lines()[0].size(), fp1.size());
}

// A key that asks before use says so first in its last field, before the
// comment (or alone when there is none).
TEST_F(KeyListText, KeysThatAskBeforeUse) {
    Add("rsa1024.ppk");
    Add("ssh1-2048.key");
    CAgentCore* core = GetAgentCore();
    static_cast<UserKey*>(CountedTreeElementAt(core->m_ssh2Keys, 0))->confirmUse = true;
    static_cast<RsaKey*>(CountedTreeElementAt(core->m_ssh1Keys, 0))->confirmUse = true;
    const std::string fp2 = Tabbed(Trimmed(FixtureText("rsa1024.fp"))) + "\t" + Sha256Text(PubBlob("rsa1024"));
    const std::string fp1 = Ssh1Head(Trimmed(FixtureText("ssh1-2048.fp")), OnlySsh1Key());
    SetOnlyComment(core->m_ssh2Keys, false, "work key");
    SetOnlyComment(core->m_ssh1Keys, true, "old key");
    EXPECT_EQ(Lines(), (std::vector<std::string>{fp1 + "\tasks before use; old key", fp2 + "\tasks before use; work key"}));
    SetOnlyComment(core->m_ssh2Keys, false, "");
    SetOnlyComment(core->m_ssh1Keys, true, "");
    EXPECT_EQ(Lines(), (std::vector<std::string>{fp1 + "\tasks before use", fp2 + "\tasks before use"}));
}

TEST_F(KeyListText, LongCommentGivesExactly511) {
    Add("dsa1024.ppk");
    SetOnlyComment(GetAgentCore()->m_ssh2Keys, false, std::string(600, 'x'));
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 511u);
    EXPECT_EQ(lines[0].back(), 'x');
}

// What ssh-keygen -L says of a certificate (the fixture's NAME.L).
struct CertificateListing {
    std::string kind;  // "user" or "host"
    std::string keyId;
    std::vector<std::string> principals;
    bool forever = false;
    std::string from, to;  // "2026-01-01 00:00"
    uint64_t fromSeconds = 0, toSeconds = 0;
};

// "2026-01-01T00:00:00" as "2026-01-01 00:00" and in seconds since 1970 (UTC).
std::string ListingTime(const std::string& iso, uint64_t* seconds) {
    std::tm tm = {};
    EXPECT_EQ(std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                          &tm.tm_min, &tm.tm_sec),
              6)
        << iso;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *seconds = static_cast<uint64_t>(timegm(&tm));
    return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

CertificateListing ReadListing(const std::string& name) {
    CertificateListing listing;
    std::istringstream in(FixtureText("../certs/" + name + ".L"));
    std::string line;
    bool inPrincipals = false;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const std::string text = line.substr(start);
        if (text.rfind("Type: ", 0) == 0) {
            listing.kind = text.find(" host certificate") != std::string::npos ? "host" : "user";
        } else if (text.rfind("Key ID: \"", 0) == 0) {
            listing.keyId = text.substr(9, text.size() - 10);
        } else if (text.rfind("Valid: ", 0) == 0) {
            if (text == "Valid: forever") {
                listing.forever = true;
            } else {
                char from[32] = {}, to[32] = {};
                EXPECT_EQ(std::sscanf(text.c_str(), "Valid: from %31s to %31s", from, to), 2) << text;
                listing.from = ListingTime(from, &listing.fromSeconds);
                listing.to = ListingTime(to, &listing.toSeconds);
            }
        } else if (text.rfind("Principals:", 0) == 0) {
            inPrincipals = text.find("(none)") == std::string::npos;
            continue;
        } else if (text.rfind("Critical Options:", 0) == 0) {
            inPrincipals = false;
        } else if (inPrincipals) {
            listing.principals.push_back(text);
        }
    }
    return listing;
}

// puttygen's fingerprint text of a key fixture, tabbed, with the bits as
// ssh-keygen counts them (an Ed25519 key's 256, where puttygen says 255;
// see FixtureLoad.Ed25519KeysMatchTheirDumpAndFingerprint).
std::string KeyListFingerprint(const std::string& key) {
    std::string fp = Tabbed(Trimmed(FixtureText(key + ".fp")));
    const std::string ed25519 = "ssh-ed25519\t255\t";
    if (fp.rfind(ed25519, 0) == 0) fp = "ssh-ed25519\t256\t" + fp.substr(ed25519.size());
    return fp;
}

// The line of a certified file's certificate at now: the key's own type
// with " cert", bits and MD5 (puttygen's text of the plain key), the plain
// key's SHA-256, then what ssh-keygen -L says of the certificate (its
// validity at now first) and the comment.
std::string CertificateLine(const std::string& name, const std::string& key, uint64_t now) {
    const CertificateListing c = ReadListing(name);
    std::string facts;
    if (c.forever) {
        facts = "valid forever";
    } else if (now < c.fromSeconds) {
        facts = "not valid before " + c.from;
    } else if (now >= c.toSeconds) {
        facts = "expired " + c.to;
    } else {
        facts = "valid until " + c.to;
    }
    facts += "; " + c.kind + " certificate \"" + c.keyId + "\"";
    if (c.principals.empty()) {
        facts += ", no principals";
    } else {
        facts += " for ";
        for (size_t i = 0; i < c.principals.size(); ++i) facts += (i ? ", " : "") + c.principals[i];
    }
    const std::string fp = KeyListFingerprint(key);  // "<type>\t<bits>\t<md5>"
    const std::string type = fp.substr(0, fp.find('\t'));
    return type + " cert" + fp.substr(type.size()) + "\t" + Sha256Text(PubBlob(key)) + "\t" + facts + "; " + key +
           ".ppk comment";
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// 2027-01-04 12:00 UTC and 2025-06-01 00:00 UTC.
constexpr uint64_t kIn2027 = 1799064000ull;
constexpr uint64_t kIn2025 = 1748736000ull;

TEST_F(KeyListText, CertificatesWithKeyIdPrincipalsAndValidity) {
    const char* const names[] = {"ed25519-user", "ed25519-expired", "ed25519-forever", "ed25519-host"};
    for (const char* name : names) Add(std::string("../certs/") + name + "-cert.ppk");
    Add("../certs/rsa2048-user-cert.ppk");
    // The plain keys' lines are as for any key file of theirs.
    const std::string ed25519 =
        KeyListFingerprint("ed25519") + "\t" + Sha256Text(PubBlob("ed25519")) + "\ted25519.ppk comment";
    const std::string rsa =
        KeyListFingerprint("rsa2048") + "\t" + Sha256Text(PubBlob("rsa2048")) + "\trsa2048.ppk comment";
    for (uint64_t now : {kIn2027, kIn2025}) {
        std::vector<std::string> expected = {ed25519, rsa, CertificateLine("rsa2048-user", "rsa2048", now)};
        for (const char* name : names) expected.push_back(CertificateLine(name, "ed25519", now));
        EXPECT_EQ(Sorted(LinesAt(now)), Sorted(expected)) << now;
    }
    // Both sides of each bound.
    const CertificateListing user = ReadListing("ed25519-user");
    const std::string before = CertificateLine("ed25519-user", "ed25519", user.fromSeconds - 1);
    const std::string after = CertificateLine("ed25519-user", "ed25519", user.toSeconds);
    EXPECT_NE(before.find("\tnot valid before 2026-01-01 00:00; "), std::string::npos) << before;
    EXPECT_NE(after.find("\texpired 2036-01-01 00:00; "), std::string::npos) << after;
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(LinesAt(user.fromSeconds - 1), before));
    EXPECT_TRUE(has(LinesAt(user.fromSeconds), CertificateLine("ed25519-user", "ed25519", user.fromSeconds)));
    EXPECT_TRUE(has(LinesAt(user.toSeconds), after));
    // The clock's time: the expired fixture says so.
    EXPECT_TRUE(has(Lines(), CertificateLine("ed25519-expired", "ed25519", kIn2027)));
}

TEST_F(KeyListText, CertificateLineCutAt511) {
    Add("../certs/ed25519-user-cert.ppk");
    CountedTree* list = GetAgentCore()->m_ssh2Keys;
    ASSERT_EQ(CountedTreeCount(list), 2);
    for (int i = 0; i < 2; ++i) {
        UserKey* key = static_cast<UserKey*>(CountedTreeElementAt(list, i));
        FreeMemory(key->comment);
        key->comment = DuplicateString(std::string(600, 'c').c_str());
    }
    for (const std::string& line : LinesAt(kIn2027)) EXPECT_EQ(line.size(), 511u);
}

}  // namespace
