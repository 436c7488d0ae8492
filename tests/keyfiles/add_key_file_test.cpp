#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "agent/agent_core.h"
#include "pubkey/bignum.h"
#include "agent/counted_tree.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "tests/support/argon2_run_counter.h"
#include "framework/base/message_box.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ppk_writer.h"
#include "pubkey/rsa.h"
#include "keyfiles/ssh1_key_reader.h"
#include "tests/keyfiles/ssh1_writer.h"
#include "tests/keyfiles/test_support.h"

namespace {

struct Identity {
    Bytes publicForm;
    std::string comment;
};

// Parses an identity list body the test's own way: SSH-2 entries are two
// strings; SSH-1 entries are a public form (uint32 bits, two SSH-1
// integers) and a string.
std::vector<Identity> Identities(bool ssh1) {
    const Bytes body = IdentityListBody(ssh1);
    auto u32 = [&](size_t at) {
        return uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 | body[at + 3];
    };
    std::vector<Identity> out;
    size_t pos = 4;
    for (uint32_t i = 0, n = u32(0); i < n; ++i) {
        size_t start = pos;
        if (ssh1) {
            pos += 4;
            for (int k = 0; k < 2; ++k) pos += 2 + (size_t(body[pos]) << 8 | body[pos + 1]) / 8 +
                                           ((size_t(body[pos]) << 8 | body[pos + 1]) % 8 != 0);
        } else {
            pos += 4 + u32(pos);
        }
        Identity id;
        id.publicForm.assign(body.begin() + long(start), body.begin() + long(pos));
        size_t c = u32(pos);
        id.comment.assign(body.begin() + long(pos + 4), body.begin() + long(pos + 4 + c));
        pos += 4 + c;
        out.push_back(id);
    }
    return out;
}

Bytes WireString(const Bytes& b) {
    Bytes out{uint8_t(b.size() >> 24), uint8_t(b.size() >> 16), uint8_t(b.size() >> 8), uint8_t(b.size())};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

int Add(const Bytes& file, const char* passphrase, CString* message) {
    ExactBuffer buffer(file);
    int result = GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), passphrase, *message);
    EXPECT_TRUE(buffer.Unchanged(file));
    return result;
}

class AddKeyFileTest : public ::testing::Test {
protected:
    void SetUp() override { GetAgentCore()->RemoveAllKeys(); }
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
    MessageBoxRecorder boxes;
};

TEST_F(AddKeyFileTest, EveryFailureMessageHasItsCause) {
    const PpkFields rsa = ParsePlainPpk(FixtureText("rsa1024.ppk"));
    std::string badPublic = FixtureText("rsa1024.ppk");
    badPublic.replace(badPublic.find("Public-Lines: 4"), 15, "Public-Lines: 9");
    PpkFields badMacFields = rsa;
    std::string badMac = WritePpk(badMacFields);
    badMac.replace(badMac.find("Comment: "), 9, "Comment: X");
    std::string version4 = FixtureText("rsa1024.ppk");
    version4.replace(0, 22, "PuTTY-User-Key-File-4:");
    Bytes ssh1BadPublic = Fixture("ssh1-1024.key");
    ssh1BadPublic.resize(80);
    std::string v3Memory = FixtureText("rsa2048-v3-argon2id.ppk");
    v3Memory.replace(v3Memory.find("Argon2-Memory: 64"), 17, "Argon2-Memory: 524288");
    PpkFields emptyPass = ParsePlainPpk(FixtureText("dsa1024.ppk"));
    emptyPass.encrypted = true;
    emptyPass.passphrase = "";
    const std::string passphrase = FixturePassphrase();
    struct Case {
        const char* what;
        Bytes file;
        const char* passphrase;
        const char* message;
        KeyFileFailure failure;
        const char* reason;
    };
    const char kNoPassphrase[] = "the key is encrypted and no passphrase was given";
    const Case cases[] = {
        {"OpenSSH PEM key", Fixture("rsa2048-openssh.pem"), "", "Wrong key format", kKeyFileNotAKeyFile, ""},
        {"OpenSSH new-format key", Fixture("rsa2048-openssh-new.key"), "", "Wrong key format", kKeyFileNotAKeyFile,
         ""},
        {"SSH2 encrypted key block", Fixture("rsa2048-sshcom.key"), "", "Wrong key format", kKeyFileNotAKeyFile, ""},
        {"public key file", Fixture("rsa1024.pub"), "", "Wrong key format", kKeyFileNotAKeyFile, ""},
        {"31 bytes", Bytes(31, 'P'), "", "Wrong key format", kKeyFileNotAKeyFile, ""},
        {"nothing", Bytes(), "", "Wrong key format", kKeyFileNotAKeyFile, ""},
        {"arbitrary text", BytesOf("This is not a key file, only some text.\n"), "", "Wrong key format",
         kKeyFileNotAKeyFile, ""},
        {"PPK version 4", BytesOf(version4), "", "Couldn't load private key (not a PuTTY SSH-2 private key)",
         kKeyFileNotAKeyFile, "not a PuTTY SSH-2 private key"},
        {"PPK with unreadable public section", BytesOf(badPublic), "",
         "Couldn't load private key (file format error)", kKeyFileNotAKeyFile, "file format error"},
        {"SSH-1 file with its public key cut", ssh1BadPublic, "", "Couldn't load private key (file format error)",
         kKeyFileNotAKeyFile, "file format error"},
        {"PPK, wrong passphrase", Fixture("rsa1024-enc.ppk"), "wrong", "Could not load private key",
         kKeyFileWrongPassphrase, "wrong passphrase"},
        {"PPK, no passphrase", Fixture("rsa1024-enc.ppk"), "", "Could not load private key", kKeyFileNoPassphrase,
         kNoPassphrase},
        {"PPK encrypted with the empty passphrase, none given", BytesOf(WritePpk(emptyPass)), "",
         "Could not load private key", kKeyFileNoPassphrase, kNoPassphrase},
        {"PPK encrypted with the empty passphrase, another given", BytesOf(WritePpk(emptyPass)), "not it",
         "Could not load private key", kKeyFileWrongPassphrase, "wrong passphrase"},
        {"PPK, MAC failed", BytesOf(badMac), "", "Could not load private key", kKeyFileDamaged, "MAC failed"},
        {"PPK version 3, wrong passphrase", Fixture("rsa2048-v3-argon2id.ppk"), "wrong", "Could not load private key",
         kKeyFileWrongPassphrase, "wrong passphrase"},
        {"PPK version 3, no passphrase", Fixture("rsa2048-v3-argon2id.ppk"), "", "Could not load private key",
         kKeyFileNoPassphrase, kNoPassphrase},
        {"PPK version 3, memory beyond the limit", BytesOf(v3Memory), passphrase.c_str(),
         "Could not load private key", kKeyFileBeyondLimits,
         "its Argon2-Memory is above the limit of 262144 KiB (256 MiB)"},
        {"SSH-1, wrong passphrase", Fixture("ssh1-1024-enc.key"), "wrong", "Could not load private key",
         kKeyFileWrongPassphrase, "wrong passphrase"},
        {"SSH-1, no passphrase", Fixture("ssh1-1024-enc.key"), "", "Could not load private key",
         kKeyFileNoPassphrase, kNoPassphrase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AllocationLedger ledger;
        CString message("previous text");
        KeyFileOutcome outcome;
        outcome.reason = "previous reason";
        ExactBuffer buffer(c.file);
        EXPECT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), c.passphrase, message, &outcome), 0);
        EXPECT_TRUE(buffer.Unchanged(c.file));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.reason, c.reason);
        // Without an outcome, the same message.
        CString alone("previous text");
        EXPECT_EQ(Add(c.file, c.passphrase, &alone), 0);
        EXPECT_EQ(alone, c.message);
        EXPECT_TRUE(Identities(false).empty());
        EXPECT_TRUE(Identities(true).empty());
        outcome.reason = "";
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
    // A success leaves no failure.
    CString message("untouched");
    KeyFileOutcome outcome;
    outcome.failure = kKeyFileDamaged;
    outcome.reason = "previous reason";
    EXPECT_EQ(GetAgentCore()->AddKeyFile(Fixture("rsa1024.ppk").data(), int(Fixture("rsa1024.ppk").size()), "",
                                         message, &outcome),
              1);
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(outcome.failure, kKeyFileLoaded);
    EXPECT_EQ(outcome.reason, "");
}

// A caller that warns of version 1 files itself gets no box from the core;
// by default the box comes once per call, before the private part is read.
TEST_F(AddKeyFileTest, TheCallerMayWarnOfVersionOneFilesItself) {
    PpkFields v1 = ParsePlainPpk(FixtureText("rsa1024.ppk"));
    v1.version = 1;
    v1.encrypted = true;
    v1.passphrase = "v1 words";
    ExactBuffer buffer(BytesOf(WritePpk(v1)));
    CString message;
    KeyFileOutcome outcome;
    EXPECT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), "wrong", message, &outcome,
                                         CAgentCore::kCallerWarnsOfVersion1),
              0);
    EXPECT_EQ(outcome.failure, kKeyFileWrongPassphrase);
    EXPECT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), "v1 words", message, &outcome,
                                         CAgentCore::kCallerWarnsOfVersion1),
              1);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(Identities(false).size(), 1u);
    GetAgentCore()->RemoveAllKeys();
    EXPECT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), "v1 words", message, &outcome), 1);
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

// Ed25519 files whose MAC is right but whose key is not: the seed of the
// wrong length (an mpint-style reading would add or drop a byte), another
// key's seed, a public point off the curve. Each is refused and the key
// already held stays the only one.
TEST_F(AddKeyFileTest, Ed25519FilesWithABadKeyLeaveTheStoreUnchanged) {
    CString message;
    ASSERT_EQ(Add(Fixture("rsa1024.ppk"), "", &message), 1);
    const std::vector<Identity> held = Identities(false);
    const PpkFields ed = ParsePlainPpk(FixtureText("ed25519.ppk"));
    const PpkFields other = ParsePlainPpk(FixtureText("ed25519-high.ppk"));
    ASSERT_EQ(ed.privateBlob.size(), 36u);
    const Bytes seed(ed.privateBlob.begin() + 4, ed.privateBlob.end());
    Bytes offCurve = ed.publicBlob;
    std::fill(offCurve.end() - 32, offCurve.end(), 0);
    offCurve[offCurve.size() - 32] = 2;  // y = 2 has no x on the curve
    struct Case {
        const char* what;
        Bytes publicBlob, privateBlob;
        bool encrypted;
    } cases[] = {
        {"31-byte seed", ed.publicBlob, Str(Bytes(seed.begin() + 1, seed.end())), false},
        {"33-byte seed", ed.publicBlob, Str(Cat({Bytes(1, 0), seed})), false},
        {"33-byte seed, encrypted", ed.publicBlob, Str(Cat({Bytes(1, 0), seed})), true},
        {"another key's seed", ed.publicBlob, other.privateBlob, false},
        {"point not on the curve", offCurve, ed.privateBlob, false},
        {"seed and point swapped", Str(BytesOf("ssh-ed25519")), ed.privateBlob, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PpkFields fields = ed;
        fields.publicBlob = c.publicBlob;
        fields.privateBlob = c.privateBlob;
        fields.encrypted = c.encrypted;
        fields.passphrase = c.encrypted ? "pass" : "";
        AllocationLedger ledger;
        CString failure;
        EXPECT_EQ(Add(BytesOf(WritePpk(fields)), fields.passphrase.c_str(), &failure), 0);
        EXPECT_EQ(failure, "Could not load private key");
        const std::vector<Identity> now = Identities(false);
        ASSERT_EQ(now.size(), held.size());
        EXPECT_EQ(now[0].publicForm, held[0].publicForm);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
    // The file as puttygen wrote it loads.
    EXPECT_EQ(Add(Fixture("ed25519.ppk"), "", &message), 1);
    EXPECT_EQ(Identities(false).size(), held.size() + 1);
}

TEST_F(AddKeyFileTest, TruncatedFilesLeaveTheStoreUnchanged) {
    const std::string passphrase = FixturePassphrase();
    const std::string messages[] = {"Wrong key format", "Couldn't load private key (file format error)",
                                    "Couldn't load private key (not a PuTTY SSH-2 private key)",
                                    "Could not load private key"};
    for (const char* name : {"dsa1024-enc.ppk", "ed25519-enc.ppk", "ssh1-1024-enc.key"}) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(name);
        AllocationLedger ledger;
        for (size_t n = 0; n < file.size(); ++n) {
            CString message;
            ExactBuffer buffer(file, n);
            if (GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), passphrase.c_str(), message)) {
                // An SSH-1 file may lose fill bytes at its end and still hold its key.
                EXPECT_GT(n + 8, file.size()) << n;
                GetAgentCore()->RemoveAllKeys();
                continue;
            }
            EXPECT_NE(std::find(std::begin(messages), std::end(messages), message.str()), std::end(messages))
                << n << ": " << message.GetString();
            EXPECT_TRUE(Identities(false).empty());
            EXPECT_TRUE(Identities(true).empty());
        }
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST_F(AddKeyFileTest, BrokenIdentityListIsReported) {
    // An SSH-1 key whose modulus is too long for the 16-bit bit count of its
    // list entry (only a client could put such a key in the list): its entry
    // cannot be walked.
    Bytes magnitude(8193, 0);
    magnitude[0] = 0x01;
    for (int i = 1; i <= 4; ++i) magnitude[size_t(i)] = 0xff;
    RsaKey* odd = AllocArrayOf<RsaKey>(1);
    *odd = RsaKey{};
    odd->modulus = BignumFromBigEndian(magnitude.data(), int32_t(magnitude.size()));
    const unsigned char three = 3;
    odd->exponent = BignumFromBigEndian(&three, 1);
    odd->comment = DuplicateString("odd");
    {
        CSingleLock lock(GetAgentCore()->m_lock);
        ASSERT_EQ(CountedTreeAdd(GetAgentCore()->m_ssh1Keys, odd), odd);
    }
    CString message;
    EXPECT_EQ(Add(Fixture("ssh1-1024.key"), "", &message), 0);
    EXPECT_EQ(message, "Received broken key list?!");
    EXPECT_EQ(Identities(false).size(), 0u);
}

TEST_F(AddKeyFileTest, KeysLoadWithTheirPassphrase) {
    const std::string passphrase = FixturePassphrase();
    struct Case {
        const char* what;
        Bytes file;
        const char* passphrase;
        const char* publicFixture;  // OpenSSH line, or null for SSH-1
        const char* dump;           // puttygen text dump of an SSH-1 key
        int boxes;
    };
    const Case cases[] = {
        {"plain PPK, any passphrase", Fixture("rsa2048.ppk"), "whatever", "rsa2048.pub", nullptr, 0},
        {"plain PPK, no passphrase", Fixture("dsa2048.ppk"), "", "dsa2048.pub", nullptr, 0},
        {"encrypted PPK", Fixture("rsa4096-enc.ppk"), passphrase.c_str(), "rsa4096-enc.pub", nullptr, 0},
        {"plain SSH-1", Fixture("ssh1-2048.key"), "whatever", nullptr, "ssh1-2048.txt", 0},
        {"encrypted SSH-1", Fixture("ssh1-1024-enc.key"), passphrase.c_str(), nullptr, "ssh1-1024-enc.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GetAgentCore()->RemoveAllKeys();
        boxes.Clear();
        CString message("untouched");
        ASSERT_EQ(Add(c.file, c.passphrase, &message), 1);
        EXPECT_EQ(message, "untouched");
        const bool ssh1 = c.publicFixture == nullptr;
        std::vector<Identity> held = Identities(ssh1);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(Identities(!ssh1).empty());
        if (ssh1) {
            const std::string dump = FixtureText(c.dump);
            EXPECT_EQ(held[0].publicForm, Ssh1PublicForm(DumpValue(dump, "public_modulus"),
                                                         DumpValue(dump, "public_exponent")));
        } else {
            EXPECT_EQ(held[0].publicForm, WireString(OpenSshLineBlob(FixtureText(c.publicFixture))));
        }
    }
}

// ssh1-2048-enc-empty-check.key (make-ssh1-check-collision.py) is
// ssh1-2048-enc.key re-encrypted with check bytes that the empty passphrase
// also passes; the original file, with other check bytes, is the control.
// A wrong passphrase fails, and the right one then loads it.
TEST_F(AddKeyFileTest, EncryptedSsh1FileWhoseEmptyPassphrasePassesTheCheckBytes) {
    const std::string passphrase = FixturePassphrase();
    const std::string dump = FixtureText("ssh1-2048-enc.txt");
    const Bytes expected = Ssh1PublicForm(DumpValue(dump, "public_modulus"), DumpValue(dump, "public_exponent"));
    const struct {
        const char* name;
        int emptyAttempt;  // LoadSsh1Key with the empty passphrase
    } cases[] = {
        {"ssh1-2048-enc-empty-check.key", 0},  // check bytes pass, the key check fails
        {"ssh1-2048-enc.key", -1},             // the control: "wrong passphrase"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GetAgentCore()->RemoveAllKeys();
        const Bytes file = Fixture(c.name);
        RsaKey key{};
        EXPECT_EQ(LoadSsh1Key(file.data(), int32_t(file.size()), &key, "", nullptr), c.emptyAttempt);
        ReleaseRsaKeyFields(&key);

        CString message("untouched");
        EXPECT_EQ(Add(file, "wrong", &message), 0);
        EXPECT_EQ(message, "Could not load private key");
        EXPECT_TRUE(Identities(true).empty());
        ASSERT_EQ(Add(file, passphrase.c_str(), &message), 1);
        EXPECT_EQ(message, "Could not load private key");  // left as it was
        std::vector<Identity> held = Identities(true);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].publicForm, expected);
    }
}

// The length of the SSH-2 or SSH-1 identity list body.
int ListLength(bool ssh1) { return static_cast<int>(IdentityListBody(ssh1).size()); }

// A list request answered by the agent: the reply's length, or 5 for failure.
int ListReply(bool ssh1) {
    std::vector<unsigned char> buffer(kAgentMaxStreamMessageLength, 0);
    buffer[3] = 1;
    buffer[4] = ssh1 ? 1 : 11;
    int result = GetAgentCore()->AnswerRequest(buffer.data(), int(buffer.size()));
    EXPECT_EQ(buffer[4], ssh1 ? 2 : 12) << "a list reply";
    return result;
}

// A key file that would make its identity list too long for one reply is
// refused with its own message; the store and the list replies stay as
// they were. The list is filled by a first file whose comment is chosen so
// that the second file fits exactly, or misses by one byte.
TEST_F(AddKeyFileTest, KeyFileThatWouldOverflowTheIdentityListIsRefused) {
    const int limit = kAgentMaxStreamMessageLength - 5;  // the longest body one reply carries
    PpkFields ppkFiller = ParsePlainPpk(FixtureText("rsa1024.ppk"));
    Ssh1Fields ssh1Filler = Ssh1FieldsFromDump(FixtureText("ssh1-1024.txt"));
    const struct {
        bool ssh1;
        std::function<Bytes(const std::string& comment)> filler;
        Bytes newcomer;
    } cases[] = {
        {false,
         [&](const std::string& comment) {
             ppkFiller.comment = comment;
             return BytesOf(WritePpk(ppkFiller));
         },
         Fixture("dsa1024.ppk")},
        {true,
         [&](const std::string& comment) {
             ssh1Filler.comment = comment;
             return WriteSsh1(ssh1Filler);
         },
         Fixture("ssh1-2048.key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssh1 ? "SSH-1" : "SSH-2");
        CString message("untouched");
        GetAgentCore()->RemoveAllKeys();
        ASSERT_EQ(Add(c.newcomer, "", &message), 1);
        const int newcomer = ListLength(c.ssh1) - 4;
        GetAgentCore()->RemoveAllKeys();
        ASSERT_EQ(Add(c.filler(""), "", &message), 1);
        const int fillerRoom = limit - ListLength(c.ssh1) - newcomer;  // comment bytes left for the filler
        for (int over : {1, 0}) {
            SCOPED_TRACE(over);
            GetAgentCore()->RemoveAllKeys();
            ASSERT_EQ(Add(c.filler(std::string(size_t(fillerRoom + over), 'f')), "", &message), 1);
            const std::vector<Identity> before = Identities(c.ssh1);
            AllocationLedger ledger;
            message = "untouched";
            if (over) {
                EXPECT_EQ(Add(c.newcomer, "", &message), 0);
                EXPECT_EQ(message, "This key would make the agent's key list too long for one reply");
                EXPECT_EQ(Identities(c.ssh1).size(), before.size());
                EXPECT_EQ(Identities(c.ssh1)[0].publicForm, before[0].publicForm);
                EXPECT_EQ(ledger.Outstanding(), 0);
                EXPECT_EQ(ListReply(c.ssh1), ListLength(c.ssh1) + 5);
                // The kind of the failure, for a caller that words its own
                // message (the plug-in's one box for many such keys).
                KeyFileOutcome outcome;
                ExactBuffer again(c.newcomer);
                EXPECT_EQ(GetAgentCore()->AddKeyFile(again.data(), again.length(), "", message, &outcome), 0);
                EXPECT_EQ(outcome.failure, kKeyFileListFull);
                EXPECT_EQ(outcome.reason, "This key would make the agent's key list too long for one reply");
            } else {
                EXPECT_EQ(Add(c.newcomer, "", &message), 1);
                EXPECT_EQ(message, "untouched");
                EXPECT_EQ(ListLength(c.ssh1), limit);
                EXPECT_EQ(ListReply(c.ssh1), kAgentMaxStreamMessageLength);
            }
            EXPECT_TRUE(Identities(!c.ssh1).empty());
        }
    }
}

TEST_F(AddKeyFileTest, HeldKeysAreNotLoadedAgain) {
    // The same file twice, and a second file with the same key: the second
    // add succeeds at the duplicate check, needs no passphrase and shows no
    // warning.
    const std::string passphrase = FixturePassphrase();
    PpkFields v1 = ParsePlainPpk(FixtureText("rsa1024.ppk"));
    v1.version = 1;
    v1.encrypted = true;
    v1.passphrase = "v1 words";
    const Bytes v1File = BytesOf(WritePpk(v1));

    CString message("untouched");
    ASSERT_EQ(Add(v1File, "v1 words", &message), 1);
    // One warning per load call, and one call: the given passphrase.
    EXPECT_EQ(boxes.boxes().size(), 1u);
    boxes.Clear();
    EXPECT_EQ(Add(v1File, "wrong now", &message), 1);
    EXPECT_EQ(Add(Fixture("rsa1024.ppk"), "", &message), 1);
    EXPECT_EQ(Add(Fixture("rsa1024-same-enc.ppk"), "wrong", &message), 1);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(Identities(false).size(), 1u);

    ASSERT_EQ(Add(Fixture("dsa1024-enc.ppk"), passphrase.c_str(), &message), 1);
    EXPECT_EQ(Add(Fixture("dsa1024-enc.ppk"), "", &message), 1);
    EXPECT_EQ(Identities(false).size(), 2u);

    ASSERT_EQ(Add(Fixture("ssh1-1024-enc.key"), passphrase.c_str(), &message), 1);
    EXPECT_EQ(Add(Fixture("ssh1-1024-enc.key"), "", &message), 1);
    ASSERT_EQ(Add(Fixture("ssh1-1024.key"), "", &message), 1);
    EXPECT_EQ(Identities(true).size(), 2u);
    // The same modulus under another valid exponent, e + (p-1)(q-1): the
    // duplicate check does not see it, the list refuses it as equal (same
    // modulus). A success, and still one key.
    Ssh1Fields sameModulus = Ssh1FieldsFromDump(FixtureText("ssh1-1024.txt"));
    sameModulus.exponent = OracleExponentPlusPhi(sameModulus.exponent, sameModulus.p, sameModulus.q);
    ASSERT_EQ(Add(WriteSsh1(sameModulus), "", &message), 1);
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(Identities(true).size(), 2u);
    EXPECT_EQ(Identities(false).size(), 2u);
}

TEST_F(AddKeyFileTest, LongPassphrasesAreUsedInFullAndWiped) {
    PpkFields fields = ParsePlainPpk(FixtureText("dsa1024.ppk"));
    fields.encrypted = true;
    for (size_t n : {size_t(511), size_t(512), size_t(3000)}) {
        SCOPED_TRACE(n);
        GetAgentCore()->RemoveAllKeys();
        fields.passphrase = std::string(n - 1, 'w') + "!";
        const Bytes file = BytesOf(WritePpk(fields));
        CString message;
        // One byte short is a wrong passphrase.
        EXPECT_EQ(Add(file, fields.passphrase.substr(0, n - 1).c_str(), &message), 0);
        EXPECT_EQ(message, "Could not load private key");
        AllocationLedger ledger;
        ledger.WatchFor(fields.passphrase);
        ASSERT_EQ(Add(file, fields.passphrase.c_str(), &message), 1);
        EXPECT_EQ(ledger.SecretsSeenInFreedBlocks(), 0);
    }
}

// Whether another thread takes and leaves the agent lock within a generous
// bound while the caller is somewhere inside AddKeyFile; a held lock makes
// it wait until the call has returned, past the bound.
bool LockIsFreeNow() {
    std::atomic<bool> got{false};
    std::thread other([&] {
        CAgentCore* core = GetAgentCore();
        core->m_lock.Lock();
        got = true;
        core->m_lock.Unlock();
    });
    for (int i = 0; i < 1000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool free = got;
    other.join();
    return free;
}

TEST_F(AddKeyFileTest, TheLockIsFreeWhileTheFileIsRead) {
    // The version 1 warning box comes up inside the reader.
    PpkFields v1 = ParsePlainPpk(FixtureText("dsa1024.ppk"));
    v1.version = 1;
    const Bytes file = BytesOf(WritePpk(v1));
    static int boxes;
    static bool freeDuringBox;
    boxes = 0;
    freeDuringBox = false;
    struct Hook {
        static int Box(void*, const char*, const char*, unsigned) {
            ++boxes;
            freeDuringBox = LockIsFreeNow();
            return kIdOk;
        }
    };
    MessageBoxHook previous = SetMessageBoxHook(Hook::Box);
    CString message;
    EXPECT_EQ(Add(file, "", &message), 1);
    SetMessageBoxHook(previous);
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(freeDuringBox);
    EXPECT_EQ(Identities(false).size(), 1u);
}

TEST_F(AddKeyFileTest, TheLockIsFreeWhileArgon2Runs) {
    // Argon2's block array is the one large allocation of a version 3 load:
    // when it is made, the derivation is under way.
    static int derivations;
    static bool freeDuringDerivation;
    derivations = 0;
    freeDuringDerivation = true;
    const MemoryObserver observer{[](void*, size_t bytes) {
                                      if (bytes < 64 * 1024) return;
                                      ++derivations;
                                      freeDuringDerivation = freeDuringDerivation && LockIsFreeNow();
                                  },
                                  nullptr};
    SetMemoryObserver(&observer);
    CString message;
    const int added = Add(Fixture("rsa2048-v3-argon2id.ppk"), FixturePassphrase().c_str(), &message);
    SetMemoryObserver(nullptr);
    EXPECT_EQ(added, 1) << message.GetString();
    EXPECT_EQ(derivations, 1);  // the given passphrase first: one derivation when it is right
    EXPECT_TRUE(freeDuringDerivation);
    EXPECT_EQ(Identities(false).size(), 1u);
}

TEST_F(AddKeyFileTest, AWrongPassphraseCostsOneArgon2Run) {
    const Bytes file = Fixture("rsa2048-v3-argon2id.ppk");
    struct Case {
        const char* what;
        std::string passphrase;
        int added;
        KeyFileFailure failure;
        int runs;
    };
    const Case cases[] = {
        {"wrong passphrase", "wrong", 0, kKeyFileWrongPassphrase, 1},
        {"empty passphrase: not tried", "", 0, kKeyFileNoPassphrase, 0},
        {"right passphrase", FixturePassphrase(), 1, kKeyFileLoaded, 1},
        {"held already: not read", "wrong", 1, kKeyFileLoaded, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Argon2RunCounter counter;
        CString message;
        KeyFileOutcome outcome;
        ExactBuffer buffer(file);
        EXPECT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), c.passphrase.c_str(), message, &outcome),
                  c.added);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(counter.runs(), c.runs);
    }
}

// Argon2's memory is the one allocation a key file may fail to get without
// ending the program: that file fails with its own reason, the store is
// unchanged, and the next file loads. The heap is played by the limit on
// fallible allocations (1 MiB, below the default file's 8 MiB).
TEST_F(AddKeyFileTest, NotEnoughMemoryForArgon2FailsThatFileOnly) {
    const std::string passphrase = FixturePassphrase();
    struct Limit {
        Limit() { SetFallibleAllocationLimit(1024 * 1024); }
        ~Limit() { SetFallibleAllocationLimit(0); }
    };
    std::string oddMemory = FixtureText("rsa2048-v3-default.ppk");
    oddMemory.replace(oddMemory.find("Argon2-Memory: 8192"), 19, "Argon2-Memory: 8000");
    {
        Limit limit;
        AllocationLedger ledger;
        CString message;
        KeyFileOutcome outcome;
        EXPECT_EQ(GetAgentCore()->AddKeyFile(Fixture("rsa2048-v3-default.ppk").data(),
                                             int(Fixture("rsa2048-v3-default.ppk").size()), passphrase.c_str(),
                                             message, &outcome),
                  0);
        EXPECT_EQ(message, "Could not load private key");
        EXPECT_EQ(outcome.failure, kKeyFileOutOfMemory);
        EXPECT_EQ(outcome.reason, "not enough memory for its Argon2 parameters: 8 MiB");
        EXPECT_TRUE(Identities(false).empty());
        // Not whole MiB: shown in KiB. (The MAC no longer matches, but
        // Argon2 does not get that far.)
        EXPECT_EQ(GetAgentCore()->AddKeyFile(BytesOf(oddMemory).data(), int(oddMemory.size()), passphrase.c_str(),
                                             message, &outcome),
                  0);
        EXPECT_EQ(outcome.reason, "not enough memory for its Argon2 parameters: 8000 KiB");
        outcome.reason = "";
        EXPECT_EQ(ledger.Outstanding(), 0);
        // A file whose Argon2 memory (64 KiB) is there loads meanwhile.
        EXPECT_EQ(Add(Fixture("dsa1024-v3-argon2id.ppk"), passphrase.c_str(), &message), 1) << message.GetString();
        EXPECT_EQ(Identities(false).size(), 1u);
    }
    // With the memory there, the same file loads.
    CString message;
    EXPECT_EQ(Add(Fixture("rsa2048-v3-default.ppk"), passphrase.c_str(), &message), 1) << message.GetString();
    EXPECT_EQ(Identities(false).size(), 2u);
}

TEST_F(AddKeyFileTest, VersionThreeFilesLoadTheirVersionTwoKeys) {
    const std::string passphrase = FixturePassphrase();
    struct Case {
        const char* file;
        const char* sameKey;
        bool encrypted;
    };
    const Case cases[] = {
        {"rsa2048-v3.ppk", "rsa2048.ppk", false},         {"rsa2048-v3-argon2id.ppk", "rsa2048.ppk", true},
        {"rsa2048-v3-argon2i.ppk", "rsa2048.ppk", true},  {"rsa2048-v3-argon2d.ppk", "rsa2048.ppk", true},
        {"rsa2048-v3-default.ppk", "rsa2048.ppk", true},  {"dsa1024-v3.ppk", "dsa1024.ppk", false},
        {"dsa1024-v3-argon2id.ppk", "dsa1024.ppk", true}, {"dsa1024-v3-argon2i.ppk", "dsa1024.ppk", true},
        {"dsa1024-v3-argon2d.ppk", "dsa1024.ppk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        GetAgentCore()->RemoveAllKeys();
        CString message;
        // An encrypted file needs its passphrase; a plain one takes any.
        EXPECT_EQ(Add(Fixture(c.file), "wrong", &message), c.encrypted ? 0 : 1);
        EXPECT_EQ(Add(Fixture(c.file), passphrase.c_str(), &message), 1) << message.GetString();
        const std::vector<Identity> held = Identities(false);
        ASSERT_EQ(held.size(), 1u);
        // The version 2 file's key is the one already held.
        EXPECT_EQ(Add(Fixture(c.sameKey), "", &message), 1);
        EXPECT_EQ(Identities(false).size(), 1u);
    }
}

}  // namespace
