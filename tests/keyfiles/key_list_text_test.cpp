// The key list text over keys loaded from the puttygen fixtures: every line
// is puttygen's own MD5 fingerprint text with tabs between the fields, then
// the SHA-256 fingerprint (OpenSSL's digest in OpenSSH's form) and the
// comment, SSH-1 keys first, SSH-2 keys in the order of their public blobs
// (puttygen's .pub export), and no line beyond 511 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "agent/counted_tree.h"
#include "framework/cstring.h"
#include "framework/memory.h"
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

TEST_F(KeyListText, LongCommentGivesExactly511) {
    Add("dsa1024.ppk");
    SetOnlyComment(GetAgentCore()->m_ssh2Keys, false, std::string(600, 'x'));
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 511u);
    EXPECT_EQ(lines[0].back(), 'x');
}

}  // namespace
