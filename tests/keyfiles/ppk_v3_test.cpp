// PPK version 3: puttygen's files load to the numbers of the same key saved
// as version 2; tampering fails as it does in version 2; hostile Argon2
// parameters are refused as a format error before any large allocation,
// leaving the agent's store unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "pubkey/bignum.h"
#include "framework/cstring.h"
#include "pubkey/dss.h"
#include "framework/memory.h"
#include "keyfiles/ppk_key_derivation.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/rsa.h"
#include "tests/keyfiles/test_support.h"
#include "agent/user_key.h"

namespace {

void Release(const PpkLoadResult& r) {
    if (r.key && r.key != WrongPassphrase) DestroyUserKey(r.key);
}


std::string Edit(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Every number of the two keys is the same.
bool SameNumbers(const UserKey* a, const UserKey* b) {
    if (a->algorithm != b->algorithm) return false;
    std::vector<std::pair<const BignumWord*, const BignumWord*>> pairs;
    if (std::string(a->algorithm->name) == "ssh-rsa") {
        const RsaKey* x = static_cast<const RsaKey*>(a->keyData);
        const RsaKey* y = static_cast<const RsaKey*>(b->keyData);
        pairs = {{x->modulus, y->modulus}, {x->exponent, y->exponent}, {x->privateExponent, y->privateExponent},
                 {x->p, y->p}, {x->q, y->q}, {x->iqmp, y->iqmp}};
    } else {
        const DssKey* x = static_cast<const DssKey*>(a->keyData);
        const DssKey* y = static_cast<const DssKey*>(b->keyData);
        pairs = {{x->p, y->p}, {x->q, y->q}, {x->g, y->g}, {x->y, y->y}, {x->x, y->x}};
    }
    for (const auto& pair : pairs) {
        if (!pair.first || !pair.second || BignumCompare(pair.first, pair.second) != 0) return false;
    }
    return true;
}

TEST(PpkVersion3, PuttygenFilesLoadTheNumbersOfTheirVersion2Files) {
    const std::string passphrase = FixturePassphrase();
    const char* const files[] = {
        "rsa2048-v3.ppk",         "rsa2048-v3-argon2id.ppk", "rsa2048-v3-argon2i.ppk",
        "rsa2048-v3-argon2d.ppk", "rsa2048-v3-default.ppk",  "dsa1024-v3.ppk",
        "dsa1024-v3-argon2id.ppk", "dsa1024-v3-argon2i.ppk", "dsa1024-v3-argon2d.ppk",
    };
    for (const std::string file : files) {
        SCOPED_TRACE(file);
        const std::string base = file.substr(0, file.find("-v3")) + ".ppk";
        AllocationLedger ledger;
        PpkLoadResult v2 = LoadPpkText(FixtureText(base), "");
        PpkLoadResult v3 = LoadPpkText(FixtureText(file), passphrase.c_str());
        ASSERT_NE(v2.key, nullptr);
        ASSERT_NE(v3.key, nullptr) << ErrorText(v3.error);
        ASSERT_NE(v3.key, WrongPassphrase);
        EXPECT_EQ(v3.error, nullptr);
        EXPECT_TRUE(SameNumbers(v2.key, v3.key));
        EXPECT_STREQ(v3.key->comment, v2.key->comment);
        Release(v2);
        Release(v3);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(PpkVersion3, TamperingFailsAsInVersion2) {
    const std::string passphrase = FixturePassphrase();
    const std::string encrypted = FixtureText("rsa2048-v3-argon2id.ppk");
    const std::string plain = FixtureText("rsa2048-v3.ppk");
    auto macOf = [](const std::string& text) { return text.substr(text.find("Private-MAC: ") + 13, 64); };
    auto flipFirst = [](const std::string& mac) { return std::string(1, mac[0] == '0' ? '1' : '0') + mac.substr(1); };
    const std::string encMac = macOf(encrypted), plainMac = macOf(plain);
    const std::string salt = encrypted.substr(encrypted.find("Argon2-Salt: ") + 13, 32);
    // An encrypted private section of 8 bytes: not whole cipher blocks.
    std::string shortPrivate = encrypted;
    {
        const size_t start = shortPrivate.find("Private-Lines: ");
        const size_t end = shortPrivate.find("Private-MAC: ");
        shortPrivate.replace(start, end - start, "Private-Lines: 1\nAAAAAAAAAAA=\n");
    }
    struct Case {
        const char* what;
        std::string text;
        const char* passphrase;
        bool wrongPassphrase;  // else null
        const char* error;
    };
    const Case cases[] = {
        {"encrypted, empty passphrase", encrypted, "", true, "wrong passphrase"},
        {"encrypted, wrong passphrase", encrypted, "fixture-passphrasE", true, "wrong passphrase"},
        {"encrypted, no passphrase", encrypted, nullptr, false, "file format error"},
        {"encrypted, changed comment", Edit(encrypted, "Comment: rsa2048", "Comment: rsa2049"), passphrase.c_str(),
         true, "wrong passphrase"},
        {"changed Key-Derivation", Edit(encrypted, "Argon2id", "Argon2d"), passphrase.c_str(), true,
         "wrong passphrase"},
        {"changed Argon2-Memory", Edit(encrypted, "Argon2-Memory: 64", "Argon2-Memory: 72"), passphrase.c_str(), true,
         "wrong passphrase"},
        {"changed Argon2-Passes", Edit(encrypted, "Argon2-Passes: 2", "Argon2-Passes: 3"), passphrase.c_str(), true,
         "wrong passphrase"},
        {"changed Argon2-Parallelism", Edit(encrypted, "Argon2-Parallelism: 1", "Argon2-Parallelism: 2"),
         passphrase.c_str(), true, "wrong passphrase"},
        {"changed salt digit", Edit(encrypted, salt, flipFirst(salt)), passphrase.c_str(), true, "wrong passphrase"},
        {"encrypted, flipped MAC digit", Edit(encrypted, encMac, flipFirst(encMac)), passphrase.c_str(), true,
         "wrong passphrase"},
        {"encrypted, section not whole blocks", shortPrivate, passphrase.c_str(), false, "file format error"},
        {"plain, changed comment", Edit(plain, "Comment: rsa2048", "Comment: rsa2049"), "", false, "MAC failed"},
        {"plain, flipped MAC digit", Edit(plain, plainMac, flipFirst(plainMac)), "", false, "MAC failed"},
        {"plain, MAC in upper case", Edit(plain, plainMac, "ABCDEF" + plainMac.substr(6)), "", false, "MAC failed"},
        {"plain, MAC of 40 digits", Edit(plain, plainMac, plainMac.substr(0, 40)), "", false, "MAC failed"},
        {"plain, the passphrase does not count", plain, "anything", false, "(none)"},
        {"plain with Argon2 lines", Edit(plain, "Private-Lines", "Key-Derivation: Argon2id\nPrivate-Lines"), "",
         false, "file format error"},
        {"Private-Hash in version 3", Edit(plain, "Private-MAC", "Private-Hash"), "", false, "file format error"},
        {"encrypted, Argon2 lines missing", Edit(encrypted, "Key-Derivation: Argon2id\n", ""), passphrase.c_str(),
         false, "file format error"},
        {"encrypted, Argon2 lines reordered",
         Edit(encrypted, "Argon2-Passes: 2\nArgon2-Parallelism: 1", "Argon2-Parallelism: 1\nArgon2-Passes: 2"),
         passphrase.c_str(), false, "file format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AllocationLedger ledger;
        PpkLoadResult r = LoadPpkText(c.text, c.passphrase);
        EXPECT_EQ(ErrorText(r.error), c.error);
        if (std::string(c.error) == "(none)") {
            EXPECT_NE(r.key, nullptr);
        } else {
            EXPECT_EQ(r.key, c.wrongPassphrase ? WrongPassphrase : nullptr);
        }
        Release(r);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Argon2 lines that would make a file cost gigabytes, hours or an
// overflow: each is a format error before anything large is allocated.
struct Hostile {
    const char* what;
    const char* from;
    const char* to;
};
const Hostile kHostile[] = {
    {"memory above 256 MiB", "Argon2-Memory: 64", "Argon2-Memory: 262145"},
    {"memory of 4 GiB", "Argon2-Memory: 64", "Argon2-Memory: 4194304"},
    {"memory wrapping 32 bits", "Argon2-Memory: 64", "Argon2-Memory: 4294967360"},
    {"memory overflowing 64 bits", "Argon2-Memory: 64", "Argon2-Memory: 99999999999999999999999"},
    {"memory 0", "Argon2-Memory: 64", "Argon2-Memory: 0"},
    {"memory below 8 x lanes", "Argon2-Memory: 64", "Argon2-Memory: 7"},
    {"memory below 8 x 16 lanes", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 127\nArgon2-Passes: 2\nArgon2-Parallelism: 16"},
    {"memory x passes above 2 GiB-passes", "Argon2-Memory: 64\nArgon2-Passes: 2",
     "Argon2-Memory: 262144\nArgon2-Passes: 9"},
    {"passes above the product cap", "Argon2-Passes: 2", "Argon2-Passes: 32769"},
    {"passes wrapping 32 bits", "Argon2-Passes: 2", "Argon2-Passes: 4294967298"},
    {"passes 0", "Argon2-Passes: 2", "Argon2-Passes: 0"},
    {"lanes 0", "Argon2-Parallelism: 1", "Argon2-Parallelism: 0"},
    {"lanes 17", "Argon2-Parallelism: 1", "Argon2-Parallelism: 17"},
    // Refused by the lanes cap alone: memory for every lane, within its cap.
    {"lanes 17 with 8 x 17 KiB", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 136\nArgon2-Passes: 2\nArgon2-Parallelism: 17"},
    {"lanes 64 with 8 x 64 KiB", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 512\nArgon2-Passes: 2\nArgon2-Parallelism: 64"},
    {"lanes wrapping 32 bits", "Argon2-Parallelism: 1", "Argon2-Parallelism: 4294967297"},
    {"memory with a sign", "Argon2-Memory: 64", "Argon2-Memory: +64"},
    {"negative memory", "Argon2-Memory: 64", "Argon2-Memory: -64"},
    {"memory with a leading blank", "Argon2-Memory: 64", "Argon2-Memory:  64"},
    {"memory with a trailing blank", "Argon2-Memory: 64", "Argon2-Memory: 64 "},
    {"memory with a blank inside", "Argon2-Memory: 64", "Argon2-Memory: 6 4"},
    {"memory in hexadecimal", "Argon2-Memory: 64", "Argon2-Memory: 0x40"},
    {"memory empty", "Argon2-Memory: 64", "Argon2-Memory: "},
    {"passes with a tab", "Argon2-Passes: 2", "Argon2-Passes: \t2"},
    {"lanes with a sign", "Argon2-Parallelism: 1", "Argon2-Parallelism: +1"},
    {"salt of odd length", "Argon2-Salt: ", "Argon2-Salt: 0"},
    {"salt not hexadecimal", "Argon2-Salt: ", "Argon2-Salt: zz"},
    {"salt of 7 bytes", "Argon2-Salt: ", "Argon2-Salt: 00000000000000\nX-"},
    {"salt of 80 bytes", "Argon2-Salt: ", "Argon2-Salt: 0000000000000000000000000000000000000000000000000000000000000000"
                                          "0000000000000000000000000000000000000000000000000000000000000000"},
    {"salt with a blank", "Argon2-Salt: ", "Argon2-Salt:  "},
    {"Key-Derivation in lower case", "Key-Derivation: Argon2id", "Key-Derivation: argon2id"},
    {"Key-Derivation Argon2", "Key-Derivation: Argon2id", "Key-Derivation: Argon2"},
    {"Key-Derivation with a trailing blank", "Key-Derivation: Argon2id", "Key-Derivation: Argon2id "},
    {"Key-Derivation scrypt", "Key-Derivation: Argon2id", "Key-Derivation: scrypt"},
};

TEST(PpkVersion3, HostileParametersAreRefusedBeforeAnyLargeAllocation) {
    const std::string file = FixtureText("rsa2048-v3-argon2id.ppk");
    const std::string passphrase = FixturePassphrase();
    // The control: the file as puttygen wrote it allocates Argon2's 64 KiB.
    {
        AllocationLedger ledger;
        PpkLoadResult r = LoadPpkText(file, passphrase.c_str());
        EXPECT_NE(r.key, nullptr);
        Release(r);
        EXPECT_GE(ledger.LargestBlock(), 64u * 1024u);
    }
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        const std::string text = Edit(file, h.from, h.to);
        AllocationLedger ledger;
        PpkLoadResult r = LoadPpkText(text, passphrase.c_str());
        EXPECT_EQ(r.key, nullptr);
        EXPECT_EQ(ErrorText(r.error), "file format error");
        // Nothing larger than the file itself and its decoded sections.
        EXPECT_LE(ledger.LargestBlock(), text.size());
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

TEST(PpkVersion3, HostileFilesLeaveTheStoreUnchanged) {
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();
    CString message;
    ASSERT_EQ(core->AddKeyFile(Fixture("dsa1024.ppk").data(), static_cast<int>(Fixture("dsa1024.ppk").size()), "",
                               message),
              1);
    const Bytes before = IdentityListBody(false);
    const std::string file = FixtureText("rsa2048-v3-argon2id.ppk");
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        const Bytes text = BytesOf(Edit(file, h.from, h.to));
        AllocationLedger ledger;
        CString failure("previous");
        ExactBuffer buffer(text);
        EXPECT_EQ(core->AddKeyFile(buffer.data(), buffer.length(), FixturePassphrase().c_str(), failure), 0);
        EXPECT_STREQ(failure.GetString(), "Could not load private key");
        EXPECT_LE(ledger.LargestBlock(), text.size());
        EXPECT_EQ(IdentityListBody(false), before);
    }
    core->RemoveAllKeys();
}

// The caps at their edges: the largest accepted values pass, one more fails.
TEST(PpkVersion3, CapsAcceptTheirBoundsAndNothingBeyond) {
    const std::string salt8(16, 'a'), salt64(128, 'F');
    struct Case {
        std::string lines;
        bool accepted;
    };
    auto lines = [](const std::string& kdf, const std::string& memory, const std::string& passes,
                    const std::string& lanes, const std::string& salt) {
        return "Key-Derivation: " + kdf + "\nArgon2-Memory: " + memory + "\nArgon2-Passes: " + passes +
               "\nArgon2-Parallelism: " + lanes + "\nArgon2-Salt: " + salt + "\n";
    };
    const Case cases[] = {
        {lines("Argon2id", "262144", "8", "1", salt8), true},
        {lines("Argon2id", "262144", "9", "1", salt8), false},
        {lines("Argon2i", "8192", "256", "1", salt8), true},
        {lines("Argon2i", "8192", "257", "1", salt8), false},
        {lines("Argon2d", "1", "2097152", "1", salt8), false},  // memory below 8
        {lines("Argon2d", "8", "262144", "1", salt8), true},
        {lines("Argon2d", "8", "262145", "1", salt8), false},
        {lines("Argon2id", "128", "1", "16", salt64), true},
        {lines("Argon2id", "136", "1", "17", salt64), false},  // the lanes cap, memory enough for 17
        {lines("Argon2id", "8192", "1", "17", salt64), false},
        {lines("Argon2id", "000128", "01", "016", salt64), true},  // leading zeros are digits too
        {lines("Argon2id", "128", "1", "16", salt64 + "00"), false},
        {lines("Argon2id", "128", "1", "16", salt8.substr(2)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const Bytes text = BytesOf(c.lines);
        PpkLineReader reader;
        PpkStartReading(&reader, text.data(), static_cast<int32_t>(text.size()));
        PpkArgon2Lines parsed;
        EXPECT_EQ(PpkReadArgon2Lines(&reader, &parsed), c.accepted);
    }
}

}  // namespace
