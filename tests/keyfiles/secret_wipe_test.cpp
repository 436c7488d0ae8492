// Every heap block that held a secret is wiped before it is released, for
// RSA, DSA and SSH-1 keys through the whole life of a key in the agent:
// loading from a key file (plain and encrypted, with a wrong passphrase
// tried first), signing or answering a challenge, and removal. Watched: the
// private numbers and the CRT exponents, the DSA nonce and its inverse, the
// decrypted SSH-1 challenge, the passphrase and the keys derived from it
// (for a PPK version 3 file Argon2's 80 bytes, computed by libargon2).
// The memory observer scans each block as it is released; a negative
// control shows the scan fails a key whose release leaves out its wipe.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "agent/agent_core.h"
#include "tests/support/argon2_reference.h"
#include "pubkey/bignum.h"
#include "framework/base/cstring.h"
#include "pubkey/dss.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "tests/support/openssl_oracle.h"
#include "tests/keyfiles/ppk_writer.h"
#include "tests/keyfiles/ssh1_writer.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_private_state.h"
#include "tests/keyfiles/test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

// The numbers of a puttygen text dump, by name.
std::map<std::string, Bytes> DumpNumbers(const std::string& name) {
    std::map<std::string, Bytes> out;
    const std::string text = FixtureText(name);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find("=0x");
        if (eq == std::string::npos) continue;
        out[line.substr(0, eq)] = HexToBytes(line.substr(eq + 1));
    }
    return out;
}

Bignum Number(const Bytes& b) { return BignumFromBigEndian(b.data(), static_cast<int32_t>(b.size())); }

// Sends one request in a buffer of the agent's message size; the reply.
Bytes Answer(uint8_t type, const Bytes& body) {
    Bytes buffer = Cat({U32(uint32_t(body.size() + 1)), Bytes{type}, body});
    buffer.resize(8192);
    const int n = GetAgentCore()->AnswerRequest(buffer.data(), int(buffer.size()));
    return Bytes(buffer.begin(), buffer.begin() + n);
}

bool IsSuccess(const Bytes& reply) { return reply == kSuccess; }

// The keys a passphrase yields: the PPK cipher key and MAC key, the SSH-1
// triple DES key.
void WatchPassphrase(AllocationLedger* ledger, const std::string& passphrase) {
    const Bytes pass = BytesOf(passphrase);
    ledger->WatchForBytes(pass);
    ledger->WatchForBytes(Cat({OracleSha1(Cat({U32(0), pass})), OracleSha1(Cat({U32(1), pass}))}));
    ledger->WatchForBytes(OracleSha1(Cat({BytesOf("putty-private-key-file-mac-key"), pass})));
    ledger->WatchForBytes(OracleMd5(pass));
}

enum class Kind { kRsa, kDsa, kSsh1 };

struct Lifecycle {
    const char* file;   // fixture key file
    const char* dump;   // its numbers
    Kind kind;
    bool encrypted;     // for a PPK: the plain fixture written encrypted
    bool removeAll;     // remove-all message instead of remove-one
    const char* v3File = nullptr;  // a PPK version 3 fixture of the same key, encrypted, read instead
};

void PrintTo(const Lifecycle& c, std::ostream* os) {
    *os << (c.v3File ? c.v3File : c.file) << (c.encrypted ? ", encrypted" : "")
        << (c.removeAll ? ", remove all" : ", remove one");
}

// The key file of a lifecycle. The encrypted PPK fixtures hold keys of
// their own, without a dump of their numbers, so an encrypted PPK is the
// plain fixture written again with the fixtures' passphrase.
Bytes KeyFile(const Lifecycle& c) {
    if (c.v3File) return Fixture(c.v3File);
    if (c.kind == Kind::kSsh1 || !c.encrypted) return Fixture(c.file);
    PpkFields fields = ParsePlainPpk(FixtureText(c.file));
    fields.encrypted = true;
    fields.passphrase = FixturePassphrase();
    return BytesOf(WritePpk(fields));
}

// The 80 bytes Argon2 derives for a version 3 file (cipher key, IV, MAC
// key), by libargon2 from the file's Argon2 lines.
Bytes Argon2Output(const std::string& text, const std::string& passphrase) {
    auto value = [&](const std::string& name) {
        const size_t at = text.find(name + ": ") + name.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    };
    const std::string kdf = value("Key-Derivation");
    const int type = kdf == "Argon2d" ? 0 : kdf == "Argon2i" ? 1 : 2;
    const Bytes salt = HexToBytes(value("Argon2-Salt"));
    Bytes out(80);
    EXPECT_TRUE(ReferenceArgon2(type, uint32_t(std::stoul(value("Argon2-Memory"))), uint32_t(std::stoul(value("Argon2-Passes"))),
                                uint32_t(std::stoul(value("Argon2-Parallelism"))), passphrase.data(), passphrase.size(),
                                salt.data(), salt.size(), nullptr, 0, nullptr, 0, out.data(), out.size()));
    return out;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Loads, uses and removes one key with the ledger watching; returns through
// gtest expectations. Everything is computed before the ledger opens.
void RunLifecycle(const Lifecycle& c, AllocationLedger* ledger) {
    GetAgentCore()->RemoveAllKeys();
    const std::map<std::string, Bytes> numbers = DumpNumbers(c.dump);
    const std::string passphrase = c.encrypted ? FixturePassphrase() : "";
    const Bytes file = KeyFile(c);
    const Bytes data = BytesOf("data to sign, with some length to it");

    std::vector<Bignum> secrets;
    Bytes request, removal;
    Bytes challengePlain(32);
    uint8_t requestType = 0, removalType = 0;
    if (c.kind == Kind::kDsa) {
        Bignum q = Number(numbers.at("q")), x = Number(numbers.at("private_x"));
        const Bytes digest = OracleSha1(data);
        Bignum k = nullptr, kinv = nullptr;
        ASSERT_TRUE(DsaDeterministicK(q, x, digest.data(), &k, &kinv));
        secrets = {x, k, kinv};
        BignumRelease(q);
    } else {
        const bool ssh1 = c.kind == Kind::kSsh1;
        Bignum d = Number(numbers.at("private_exponent")), p = Number(numbers.at("private_p"));
        Bignum q = Number(numbers.at("private_q")), iqmp = Number(numbers.at("private_inverse_q_mod_p"));
        Bignum p1 = BignumClone(p), q1 = BignumClone(q);
        BignumDecrement(p1);
        BignumDecrement(q1);
        secrets = {d, p, q, iqmp, BignumRemainder(d, p1), BignumRemainder(d, q1)};
        BignumRelease(p1);
        BignumRelease(q1);
        if (ssh1) {
            const Bytes& n = numbers.at("public_modulus");
            const Bytes& e = numbers.at("public_exponent");
            for (size_t i = 0; i < challengePlain.size(); ++i) challengePlain[i] = uint8_t(0x40 + 7 * i);
            const Bytes challenge = OracleModExp(challengePlain, e, n);
            const Bytes publicForm = Ssh1PublicForm(n, e);
            Bytes session(16, 0x11);
            request = Cat({publicForm, Ssh1Integer(challenge), session, U32(1)});
            requestType = 3;
            removal = publicForm;
            removalType = 8;
            secrets.push_back(Number(challengePlain));
        }
    }
    if (c.kind != Kind::kSsh1) {
        const std::string pub = FixtureText(std::string(c.file).replace(std::string(c.file).rfind(".ppk"), 4, ".pub"));
        const Bytes blob = OpenSshLineBlob(pub);
        // The dump is the file's key.
        ASSERT_TRUE(Contains(blob, numbers.at(c.kind == Kind::kDsa ? "public_y" : "public_modulus")));
        request = Cat({Str(blob), Str(data), U32(0)});
        requestType = 13;
        removal = Str(blob);
        removalType = 18;
    }

    for (Bignum x : secrets) ledger->WatchForNumber(x);

    WatchPassphrase(ledger, FixturePassphrase());
    if (c.v3File) ledger->WatchForBytes(Argon2Output(ToText(file), FixturePassphrase()));

    CString message;
    {
        ExactBuffer buffer(file);
        // Encrypted files are tried with the empty passphrase first: the
        // wrong-passphrase path is covered as well.
        ASSERT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), passphrase.c_str(), message), 1)
            << message.GetString();
    }
    const Bytes reply = Answer(requestType, request);
    ASSERT_GT(reply.size(), 5u);
    EXPECT_EQ(reply.at(4), c.kind == Kind::kSsh1 ? 4 : 14);
    if (c.kind == Kind::kSsh1) {
        // The response is MD5 of the decrypted challenge and the session:
        // the dump is the file's key.
        EXPECT_EQ(Bytes(reply.begin() + 5, reply.end()), OracleMd5(Cat({challengePlain, Bytes(16, 0x11)})));
    }
    if (c.removeAll) {
        EXPECT_TRUE(IsSuccess(Answer(c.kind == Kind::kSsh1 ? 9 : 19, {})));
    } else {
        EXPECT_TRUE(IsSuccess(Answer(removalType, removal)));
    }
    for (Bignum x : secrets) BignumRelease(x);
    EXPECT_GT(ledger->Released(), 50);  // the ledger saw the work
    EXPECT_EQ(ledger->Outstanding(), 0);
}

const char kHoldsSecrets[] = "released holding secrets";

void ExpectNoBlockHeldSecrets(const AllocationLedger& ledger) {
    EXPECT_EQ(ledger.BlocksReleasedHoldingSecrets(), 0)
        << kHoldsSecrets << "; first: " << ledger.FirstBlockHoldingSecrets();
}

class SecretWipe : public ::testing::TestWithParam<Lifecycle> {
protected:
    void TearDown() override { GetAgentCore()->RemoveAllKeys(); }
    MessageBoxRecorder boxes;
};

TEST_P(SecretWipe, NoBlockReleasedHoldsASecret) {
    AllocationLedger ledger;
    RunLifecycle(GetParam(), &ledger);
    ExpectNoBlockHeldSecrets(ledger);
}

const Lifecycle kLifecycles[] = {
    {"rsa1024.ppk", "rsa1024.txt", Kind::kRsa, false, false},
    {"rsa1024.ppk", "rsa1024.txt", Kind::kRsa, true, true},
    {"rsa2048.ppk", "rsa2048.txt", Kind::kRsa, true, false},
    {"dsa1024.ppk", "dsa1024.txt", Kind::kDsa, false, true},
    {"dsa1024.ppk", "dsa1024.txt", Kind::kDsa, true, false},
    {"ssh1-1024.key", "ssh1-1024.txt", Kind::kSsh1, false, false},
    {"ssh1-1024-enc.key", "ssh1-1024-enc.txt", Kind::kSsh1, true, true},
    {"ssh1-2048-enc.key", "ssh1-2048-enc.txt", Kind::kSsh1, true, false},
    {"rsa2048.ppk", "rsa2048.txt", Kind::kRsa, true, false, "rsa2048-v3-argon2id.ppk"},
    {"dsa1024.ppk", "dsa1024.txt", Kind::kDsa, true, true, "dsa1024-v3-argon2d.ppk"},
};
INSTANTIATE_TEST_SUITE_P(KeyLifecycles, SecretWipe, ::testing::ValuesIn(kLifecycles));

TEST(SecretWipeAudit, LongPassphraseCopiesAreWiped) {
    // Passphrases past the stack buffer go through a heap copy; a wrong one
    // (one byte short) is tried as well.
    MessageBoxRecorder boxes;
    GetAgentCore()->RemoveAllKeys();
    PpkFields fields = ParsePlainPpk(FixtureText("dsa1024.ppk"));
    fields.encrypted = true;
    fields.passphrase = std::string(700, 'p') + "-long-passphrase-tail";
    const Bytes file = BytesOf(WritePpk(fields));
    AllocationLedger ledger;
    WatchPassphrase(&ledger, fields.passphrase);
    for (const std::string& attempt : {fields.passphrase.substr(0, fields.passphrase.size() - 1), fields.passphrase}) {
        CString message;
        ExactBuffer buffer(file);
        GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), attempt.c_str(), message);
    }
    EXPECT_TRUE(IsSuccess(Answer(19, {})));
    EXPECT_GT(ledger.Released(), 20);
    ExpectNoBlockHeldSecrets(ledger);
}

// Negative control: an "ssh-rsa" table whose freeKey gives the numbers back
// without wiping them. The same lifecycle then fails the check.
void FreeWithoutWiping(void* keyData) {
    RsaKey* key = static_cast<RsaKey*>(keyData);
    ReleaseRsaPrivateState(key->privateState);  // only the numbers go unwiped
    for (Bignum x : {key->modulus, key->exponent, key->privateExponent, key->p, key->q, key->iqmp}) FreeMemory(x);
    FreeMemory(key->comment);
    FreeMemory(key);
}

KeyAlgorithm LeakyRsa() {
    KeyAlgorithm leaky = kSshRsaAlgorithm;
    leaky.freeKey = FreeWithoutWiping;
    return leaky;
}
const KeyAlgorithm kLeakyRsa = LeakyRsa();
const KeyAlgorithm* const kLeakyList[] = {&kLeakyRsa, &kSshDssAlgorithm, nullptr};

void RunLeakyLifecycle() {
    MessageBoxRecorder boxes;
    const KeyAlgorithm* const* previous = SetKeyAlgorithmListForTesting(kLeakyList);
    {
        AllocationLedger ledger;
        RunLifecycle({"rsa1024.ppk", "rsa1024.txt", Kind::kRsa, true, false}, &ledger);
        ExpectNoBlockHeldSecrets(ledger);
    }
    SetKeyAlgorithmListForTesting(previous);
}

TEST(SecretWipeAudit, FailsAKeyReleasedWithoutItsWipe) {
    EXPECT_NONFATAL_FAILURE(RunLeakyLifecycle(), kHoldsSecrets);
}

TEST(SecretWipeAudit, SeesAWatchedNumberInAnyOfItsForms) {
    // The scan itself: a number left in a block as a Bignum, as big-endian
    // bytes inside other data, or as a most-significant-first word array.
    Bytes value(40);
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(0x91 + 13 * i);
    Bignum x = Number(value);
    const int32_t words = static_cast<int32_t>(x[0]);
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        AllocationLedger ledger;
        ledger.WatchForNumber(x);
        unsigned char* block = static_cast<unsigned char*>(AllocArray(100, 1));
        std::memset(block, 0, 100);
        if (form == 0) {
            std::memcpy(block + 4, x, 4 * (words + 1));
        } else if (form == 1) {
            std::memcpy(block + 7, value.data() + 3, 12);  // a run of 12 bytes, unaligned
        } else {
            for (int32_t i = 0; i < 3; ++i) std::memcpy(block + 8 + 4 * i, &x[words - 2 - i], 4);
        }
        FreeMemory(block);
        EXPECT_EQ(ledger.BlocksReleasedHoldingSecrets(), 1);
        unsigned char* clean = static_cast<unsigned char*>(AllocArray(100, 1));
        std::memset(clean, 0, 100);
        FreeMemory(clean);
        EXPECT_EQ(ledger.BlocksReleasedHoldingSecrets(), 1);
    }
    BignumRelease(x);
}

}  // namespace

namespace {

// A certified key through its life in the agent: its certified PPK file
// loaded (two identities), a signature through the certificate, the
// certificate added again by an agent add of its private fields only (the
// form ssh-add sends), the certificate removed, then everything. No block
// released on the way holds a private number.
void RunCertifiedLifecycle(const char* certFile, const char* certPub, const char* dump, Kind kind,
                           AllocationLedger* ledger) {
    GetAgentCore()->RemoveAllKeys();
    const std::map<std::string, Bytes> numbers = DumpNumbers(dump);
    const Bytes file = Fixture(std::string("../certs/") + certFile);
    const std::string pubLine = FixtureText(std::string("../certs/") + certPub);
    const Bytes certificate = OpenSshLineBlob(pubLine);
    const std::string type = pubLine.substr(0, pubLine.find(' '));
    const Bytes data = BytesOf("data signed through a certificate");
    std::vector<Bignum> secrets;
    Bytes privateFields;
    if (kind == Kind::kDsa) {
        Bignum q = Number(numbers.at("q")), x = Number(numbers.at("private_x"));
        const Bytes digest = OracleSha1(data);
        Bignum k = nullptr, kinv = nullptr;
        ASSERT_TRUE(DsaDeterministicK(q, x, digest.data(), &k, &kinv));
        secrets = {x, k, kinv};
        BignumRelease(q);
        privateFields = Mpint(numbers.at("private_x"));
    } else {
        Bignum d = Number(numbers.at("private_exponent")), p = Number(numbers.at("private_p"));
        Bignum q = Number(numbers.at("private_q")), iqmp = Number(numbers.at("private_inverse_q_mod_p"));
        Bignum p1 = BignumClone(p), q1 = BignumClone(q);
        BignumDecrement(p1);
        BignumDecrement(q1);
        secrets = {d, p, q, iqmp, BignumRemainder(d, p1), BignumRemainder(d, q1)};
        BignumRelease(p1);
        BignumRelease(q1);
        privateFields = Cat({Mpint(numbers.at("private_exponent")), Mpint(numbers.at("private_inverse_q_mod_p")),
                             Mpint(numbers.at("private_p")), Mpint(numbers.at("private_q"))});
    }
    const Bytes add = Cat({Str(type), Str(certificate), privateFields, Str("added")});
    const Bytes sign = Cat({Str(certificate), Str(data), U32(0)});
    for (Bignum x : secrets) ledger->WatchForNumber(x);

    CString message;
    {
        ExactBuffer buffer(file);
        ASSERT_EQ(GetAgentCore()->AddKeyFile(buffer.data(), buffer.length(), "", message), 1) << message.GetString();
    }
    Bytes reply = Answer(13, sign);
    ASSERT_GT(reply.size(), 5u);
    EXPECT_EQ(reply.at(4), 14);
    EXPECT_TRUE(IsSuccess(Answer(18, Str(certificate))));
    EXPECT_TRUE(IsSuccess(Answer(17, add)));
    reply = Answer(13, sign);
    ASSERT_GT(reply.size(), 5u);
    EXPECT_EQ(reply.at(4), 14);
    EXPECT_TRUE(IsSuccess(Answer(18, Str(certificate))));
    EXPECT_TRUE(IsSuccess(Answer(19, {})));
    for (Bignum x : secrets) BignumRelease(x);
    EXPECT_GT(ledger->Released(), 50);
    EXPECT_EQ(ledger->Outstanding(), 0);
}

// What the store keeps once it has held more than one key (the key
// list's tree) is made before the ledger opens: the file loaded and removed.
void WarmUp(const char* certFile) {
    const Bytes file = Fixture(std::string("../certs/") + certFile);
    CString message;
    EXPECT_EQ(GetAgentCore()->AddKeyFile(file.data(), int(file.size()), "", message), 1) << message.GetString();
    GetAgentCore()->RemoveAllKeys();
}

TEST(SecretWipeCertificates, NoBlockReleasedHoldsASecretOfACertifiedRsaKey) {
    MessageBoxRecorder boxes;
    WarmUp("rsa2048-user-cert.ppk");
    AllocationLedger ledger;
    RunCertifiedLifecycle("rsa2048-user-cert.ppk", "rsa2048-user-cert.pub", "rsa2048.txt", Kind::kRsa, &ledger);
    ExpectNoBlockHeldSecrets(ledger);
    GetAgentCore()->RemoveAllKeys();
}

TEST(SecretWipeCertificates, NoBlockReleasedHoldsASecretOfACertifiedDsaKey) {
    MessageBoxRecorder boxes;
    WarmUp("dsa1024-user-cert.ppk");
    AllocationLedger ledger;
    RunCertifiedLifecycle("dsa1024-user-cert.ppk", "dsa1024-user-cert.pub", "dsa1024.txt", Kind::kDsa, &ledger);
    ExpectNoBlockHeldSecrets(ledger);
    GetAgentCore()->RemoveAllKeys();
}

}  // namespace
