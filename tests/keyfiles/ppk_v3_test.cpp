// PPK version 3: puttygen's files load to the numbers of the same key saved
// as version 2; tampering fails as it does in version 2; hostile Argon2
// parameters are refused as a format error before any large allocation,
// leaving the agent's store unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "pubkey/bignum.h"
#include "framework/base/cstring.h"
#include "pubkey/dss.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_key_derivation.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/rsa.h"
#include "tests/keyfiles/test_support.h"
#include "agent/user_key.h"

namespace {

// Frees the key of a load so that a ledger can balance. The key pointer has three outcomes: null,
// a real key, or WrongPassphrase, which is only a marker and must not be passed to DestroyUserKey.
void Release(const PpkLoadResult& r) {
    if (r.key && r.key != WrongPassphrase) DestroyUserKey(r.key);
}


// Replaces the first occurrence only. If the sought text is absent, the test fails and names it,
// so a case can't quietly run on an unedited file. EXPECT is used because gtest's ASSERT macros
// need a function returning void.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Every number of the two keys is the same.
bool SameNumbers(const UserKey* a, const UserKey* b) {
    // This must come first: the casts below use the type named by a's algorithm for both keys,
    // which holds only if b has the same one.
    if (a->algorithm != b->algorithm) return false;
    std::vector<std::pair<const BignumWord*, const BignumWord*>> pairs;
    // A key not named ssh-rsa is read as a DssKey, so a key of a third kind must not be passed in.
    if (std::string(a->algorithm->name) == "ssh-rsa") {
        const RsaKey* x = static_cast<const RsaKey*>(a->keyData);
        const RsaKey* y = static_cast<const RsaKey*>(b->keyData);
        // The private numbers are compared as well as the public ones, so a section decrypted
        // wrongly would show up here.
        pairs = {{x->modulus, y->modulus}, {x->exponent, y->exponent}, {x->privateExponent, y->privateExponent},
                 {x->p, y->p}, {x->q, y->q}, {x->iqmp, y->iqmp}};
    } else {
        const DssKey* x = static_cast<const DssKey*>(a->keyData);
        const DssKey* y = static_cast<const DssKey*>(b->keyData);
        pairs = {{x->p, y->p}, {x->q, y->q}, {x->g, y->g}, {x->y, y->y}, {x->x, y->x}};
    }
    for (const auto& pair : pairs) {
        // A missing number counts as a difference, even when both keys lack it. The null test also
        // keeps BignumCompare from being handed a null.
        if (!pair.first || !pair.second || BignumCompare(pair.first, pair.second) != 0) return false;
    }
    return true;
}

// Each version 3 file is loaded next to its version 2 counterpart, and numbers and comment must
// agree. The list covers RSA and DSA with each of the three Argon2 variants.
TEST(PpkVersion3, PuttygenFilesLoadTheNumbersOfTheirVersion2Files) {
    const std::string passphrase = FixturePassphrase();
    const char* const files[] = {
        "rsa2048-v3.ppk",         "rsa2048-v3-argon2id.ppk", "rsa2048-v3-argon2i.ppk",
        "rsa2048-v3-argon2d.ppk", "rsa2048-v3-default.ppk",  "dsa1024-v3.ppk",
        "dsa1024-v3-argon2id.ppk", "dsa1024-v3-argon2i.ppk", "dsa1024-v3-argon2d.ppk",
    };
    for (const std::string file : files) {
        SCOPED_TRACE(file);
        // Cuts the name at "-v3" to find the counterpart: "rsa2048-v3-argon2id.ppk" is cut at
        // position 7, leaving "rsa2048", and becomes "rsa2048.ppk".
        const std::string base = file.substr(0, file.find("-v3")) + ".ppk";
        // Starts before the loads and is read after both releases, so it spans everything the two
        // loads allocate and free.
        AllocationLedger ledger;
        PpkLoadResult v2 = LoadPpkText(FixtureText(base), "");
        // The passphrase is passed for the unencrypted version 3 files as well; the reader ignores
        // it there, as a case in the next test checks.
        PpkLoadResult v3 = LoadPpkText(FixtureText(file), passphrase.c_str());
        // ASSERT rather than EXPECT, because the lines below dereference both keys.
        ASSERT_NE(v2.key, nullptr);
        ASSERT_NE(v3.key, nullptr) << ErrorText(v3.error);
        // WrongPassphrase isn't null, so the check above lets it through. It has to be ruled out
        // before the key is read.
        ASSERT_NE(v3.key, WrongPassphrase);
        EXPECT_EQ(v3.error, nullptr);
        EXPECT_TRUE(SameNumbers(v2.key, v3.key));
        EXPECT_STREQ(v3.key->comment, v2.key->comment);
        Release(v2);
        Release(v3);
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Each case edits one of two good files, then checks both the error text and the key pointer. A
// failed check on an encrypted file gives WrongPassphrase, on a plain file a null key with "MAC
// failed", and a malformed file gives null with "file format error".
TEST(PpkVersion3, TamperingFailsAsInVersion2) {
    const std::string passphrase = FixturePassphrase();
    const std::string encrypted = FixtureText("rsa2048-v3-argon2id.ppk");
    const std::string plain = FixtureText("rsa2048-v3.ppk");
    // 13 is the length of "Private-MAC: "; the 64 hexadecimal digits after it are 32 bytes.
    auto macOf = [](const std::string& text) { return text.substr(text.find("Private-MAC: ") + 13, 64); };
    // Turns a leading '0' into '1' and any other digit into '0'. The result therefore differs from
    // the input, yet keeps its length and stays hexadecimal, so it fails by value and not by form.
    auto flipFirst = [](const std::string& mac) { return std::string(1, mac[0] == '0' ? '1' : '0') + mac.substr(1); };
    const std::string encMac = macOf(encrypted), plainMac = macOf(plain);
    // "Argon2-Salt: " is 13 characters too, and 32 digits make a salt of 16 bytes.
    const std::string salt = encrypted.substr(encrypted.find("Argon2-Salt: ") + 13, 32);
    // An encrypted private section of 8 bytes: not whole cipher blocks.
    std::string shortPrivate = encrypted;
    {
        const size_t start = shortPrivate.find("Private-Lines: ");
        const size_t end = shortPrivate.find("Private-MAC: ");
        // The line count and the body are replaced together, so they still agree and only the
        // decoded length is wrong. The old MAC no longer fits, but the expected format error shows
        // that the length is refused first.
        shortPrivate.replace(start, end - start, "Private-Lines: 1\nAAAAAAAAAAA=\n");
    }
    struct Case {
        const char* what;
        std::string text;
        // Null and "" are different cases: for an encrypted file null gives a format error, while
        // "" is tried and found wrong.
        const char* passphrase;
        bool wrongPassphrase;  // else null
        // Compared with ErrorText of the result; "(none)" marks a load that must succeed.
        const char* error;
    };
    // The edited Argon2 values stay within the limits, so they reach the derivation: two lanes
    // need 16 KiB and the file has 64. They then give other keys, which the reader can't tell from
    // a wrong passphrase. Removing or reordering those lines fails earlier, as a format error,
    // because the reader expects them in a fixed order.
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
            // Comparing the pointer tells a refused passphrase from a refused file, which the
            // error text alone would not prove.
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
    // Must occur in the fixture, or Edit fails the test. It may span several lines when a case has
    // to change more than one value.
    const char* from;
    const char* to;
    const char* error;  // what the reader says: the limit and its value, or a malformed line
};
// The tests compare these messages in full, so a change to a limit or to the reader's wording must
// be made here as well.
const char kMemory[] = "its Argon2-Memory is above the limit of 262144 KiB (256 MiB)";
// Sixteen lanes need 8 x 16 = 128 KiB, which is why 127 is refused with 16 lanes while 7 is
// already too little for one.
const char kLittleMemory[] = "its Argon2-Memory is below Argon2's least of 8 KiB per lane of Argon2-Parallelism";
// Both examples in the message give the same product: 262144 x 8 and 8192 x 256 are each 2097152.
const char kWork[] =
    "its Argon2-Memory times Argon2-Passes is above the limit of 2097152 KiB-passes (256 MiB x 8, 8 MiB x 256)";
const char kNoPasses[] = "its Argon2-Passes is 0; Argon2 needs at least 1";
const char kNoLanes[] = "its Argon2-Parallelism is 0; Argon2 needs at least 1 lane";
// This wins over the memory minimum: 17 lanes with 64 KiB break both rules, since they need 136
// KiB, and the lanes limit is the one reported.
const char kLanes[] = "its Argon2-Parallelism is above the limit of 16 lanes";
const char kSalt[] = "its Argon2-Salt is not 8 to 64 bytes long (16 to 128 hexadecimal digits)";
const char kDerivation[] = "its Key-Derivation is none of Argon2id, Argon2i and Argon2d";
// Rows must use this array and not repeat its text, because a later test recognises malformed rows
// by its address.
const char kMalformed[] = "file format error";
// The wrapping rows would turn back into the file's own good values if cut to 32 bits: 4294967360
// is 2^32 + 64, 4294967298 is 2^32 + 2 and 4294967297 is 2^32 + 1. With 64 KiB, 32768 passes reach
// the product limit exactly, so 32769 is one too many. The salt rows put text before the file's 32
// digits: one more digit makes 33, 128 more make 160, or 80 bytes. The 7-byte row ends the line
// after 14 digits and pushes the old digits onto a line of their own.
const Hostile kHostile[] = {
    {"memory above 256 MiB", "Argon2-Memory: 64", "Argon2-Memory: 262145", kMemory},
    {"memory of 4 GiB", "Argon2-Memory: 64", "Argon2-Memory: 4194304", kMemory},
    {"memory wrapping 32 bits", "Argon2-Memory: 64", "Argon2-Memory: 4294967360", kMemory},
    {"memory overflowing 64 bits", "Argon2-Memory: 64", "Argon2-Memory: 99999999999999999999999", kMemory},
    {"memory 0", "Argon2-Memory: 64", "Argon2-Memory: 0", kLittleMemory},
    {"memory below 8 x lanes", "Argon2-Memory: 64", "Argon2-Memory: 7", kLittleMemory},
    {"memory below 8 x 16 lanes", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 127\nArgon2-Passes: 2\nArgon2-Parallelism: 16", kLittleMemory},
    {"memory x passes above 2 GiB-passes", "Argon2-Memory: 64\nArgon2-Passes: 2",
     "Argon2-Memory: 262144\nArgon2-Passes: 9", kWork},
    {"passes above the product cap", "Argon2-Passes: 2", "Argon2-Passes: 32769", kWork},
    {"passes wrapping 32 bits", "Argon2-Passes: 2", "Argon2-Passes: 4294967298", kWork},
    {"passes 0", "Argon2-Passes: 2", "Argon2-Passes: 0", kNoPasses},
    {"lanes 0", "Argon2-Parallelism: 1", "Argon2-Parallelism: 0", kNoLanes},
    {"lanes 17", "Argon2-Parallelism: 1", "Argon2-Parallelism: 17", kLanes},
    // Refused by the lanes cap alone: memory for every lane, within its cap.
    {"lanes 17 with 8 x 17 KiB", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 136\nArgon2-Passes: 2\nArgon2-Parallelism: 17", kLanes},
    {"lanes 64 with 8 x 64 KiB", "Argon2-Memory: 64\nArgon2-Passes: 2\nArgon2-Parallelism: 1",
     "Argon2-Memory: 512\nArgon2-Passes: 2\nArgon2-Parallelism: 64", kLanes},
    {"lanes wrapping 32 bits", "Argon2-Parallelism: 1", "Argon2-Parallelism: 4294967297", kLanes},
    {"memory with a sign", "Argon2-Memory: 64", "Argon2-Memory: +64", kMalformed},
    {"negative memory", "Argon2-Memory: 64", "Argon2-Memory: -64", kMalformed},
    {"memory with a leading blank", "Argon2-Memory: 64", "Argon2-Memory:  64", kMalformed},
    {"memory with a trailing blank", "Argon2-Memory: 64", "Argon2-Memory: 64 ", kMalformed},
    {"memory with a blank inside", "Argon2-Memory: 64", "Argon2-Memory: 6 4", kMalformed},
    {"memory in hexadecimal", "Argon2-Memory: 64", "Argon2-Memory: 0x40", kMalformed},
    {"memory above the cap, then a letter", "Argon2-Memory: 64", "Argon2-Memory: 9999999x", kMalformed},
    {"memory empty", "Argon2-Memory: 64", "Argon2-Memory: ", kMalformed},
    {"passes with a tab", "Argon2-Passes: 2", "Argon2-Passes: \t2", kMalformed},
    {"lanes with a sign", "Argon2-Parallelism: 1", "Argon2-Parallelism: +1", kMalformed},
    {"salt of odd length", "Argon2-Salt: ", "Argon2-Salt: 0", kMalformed},
    {"salt not hexadecimal", "Argon2-Salt: ", "Argon2-Salt: zz", kMalformed},
    {"salt of 7 bytes", "Argon2-Salt: ", "Argon2-Salt: 00000000000000\nX-", kSalt},
    {"salt of 80 bytes", "Argon2-Salt: ", "Argon2-Salt: 0000000000000000000000000000000000000000000000000000000000000000"
                                          "0000000000000000000000000000000000000000000000000000000000000000", kSalt},
    {"salt with a blank", "Argon2-Salt: ", "Argon2-Salt:  ", kMalformed},
    {"Key-Derivation in lower case", "Key-Derivation: Argon2id", "Key-Derivation: argon2id", kDerivation},
    {"Key-Derivation Argon2", "Key-Derivation: Argon2id", "Key-Derivation: Argon2", kDerivation},
    {"Key-Derivation with a trailing blank", "Key-Derivation: Argon2id", "Key-Derivation: Argon2id ", kDerivation},
    {"Key-Derivation scrypt", "Key-Derivation: Argon2id", "Key-Derivation: scrypt", kDerivation},
    {"Key-Derivation missing", "Key-Derivation: Argon2id\n", "", kMalformed},
};

// The control load proves that the ledger sees Argon2's memory. Without it, the upper bound
// checked for the hostile files could hold merely because nothing was being measured.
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
        // Built before the ledger starts, so the edited copy isn't part of what is measured.
        const std::string text = Edit(file, h.from, h.to);
        AllocationLedger ledger;
        PpkLoadResult r = LoadPpkText(text, passphrase.c_str());
        // Null and not WrongPassphrase: the parameters are refused as such, though the passphrase
        // given is the right one.
        EXPECT_EQ(r.key, nullptr);
        EXPECT_EQ(ErrorText(r.error), h.error);
        // Nothing larger than the file itself and its decoded sections.
        EXPECT_LE(ledger.LargestBlock(), text.size());
        EXPECT_EQ(ledger.Outstanding(), 0);
    }
}

// Sends the same table through the agent's AddKeyFile. The store holds one key beforehand, so a
// refusal that cleared the list would be noticed as well as one that added to it.
TEST(PpkVersion3, HostileFilesLeaveTheStoreUnchanged) {
    CAgentCore* core = GetAgentCore();
    // The core is obtained, not built here, so keys left by another test could still be in it.
    core->RemoveAllKeys();
    CString message;
    ASSERT_EQ(core->AddKeyFile(Fixture("dsa1024.ppk").data(), static_cast<int>(Fixture("dsa1024.ppk").size()), "",
                               message),
              1);
    // The list as bytes, compared after each refusal, so a change in its content or order counts
    // too.
    const Bytes before = IdentityListBody(false);
    const std::string file = FixtureText("rsa2048-v3-argon2id.ppk");
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        const Bytes text = BytesOf(Edit(file, h.from, h.to));
        AllocationLedger ledger;
        // Starts with other text so that the check below proves the call replaced it.
        CString failure("previous");
        ExactBuffer buffer(text);
        KeyFileOutcome outcome;
        EXPECT_EQ(core->AddKeyFile(buffer.data(), buffer.length(), FixturePassphrase().c_str(), failure, &outcome),
                  0);
        // The message stays general for each refusal; the exact cause is in outcome.reason.
        EXPECT_STREQ(failure.GetString(), "Could not load private key");
        EXPECT_EQ(outcome.reason, h.error);
        // Compares addresses, not characters, which works because the rows hold the kMalformed
        // array itself. Malformed lines count as damage; well-formed values that are out of range
        // or unsupported count as beyond limits.
        EXPECT_EQ(outcome.failure, h.error == kMalformed ? kKeyFileDamaged : kKeyFileBeyondLimits);
        EXPECT_LE(ledger.LargestBlock(), text.size());
        EXPECT_EQ(IdentityListBody(false), before);
    }
    core->RemoveAllKeys();
}

// Argon2's memory is the one allocation a file may fail to get without
// ending the program (here in every build, the 32-bit Windows one too): the
// reader says so, gives the memory asked for, and the next file loads. The
// heap is played by the limit on fallible allocations.
TEST(PpkVersion3, NotEnoughMemoryForArgon2IsThatFilesError) {
    const std::string passphrase = FixturePassphrase();
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();
    // 1 MiB lies between the two files used: the default file's 8 MiB fails, while the 64 KiB of
    // the small one still fits.
    SetFallibleAllocationLimit(1024 * 1024);  // below the default file's 8 MiB
    PpkLoadResult r = LoadPpkText(FixtureText("rsa2048-v3-default.ppk"), passphrase.c_str());
    EXPECT_EQ(r.key, nullptr);
    EXPECT_EQ(ErrorText(r.error), "not enough memory for its Argon2 parameters");
    const Bytes big = Fixture("rsa2048-v3-default.ppk");
    uint32_t memoryKiB = 0;
    const char* error = nullptr;
    // The memory asked for is reported even though the load fails: 8192 KiB, which AddKeyFile's
    // reason below shows as 8 MiB.
    EXPECT_EQ(LoadPpkKey(big.data(), int32_t(big.size()), passphrase.c_str(), &error, &memoryKiB), nullptr);
    EXPECT_EQ(memoryKiB, 8192u);
    CString message;
    KeyFileOutcome outcome;
    EXPECT_EQ(core->AddKeyFile(big.data(), int(big.size()), passphrase.c_str(), message, &outcome), 0);
    // Kept apart from kKeyFileBeyondLimits, since these parameters are allowed and the same file
    // loads once memory is available.
    EXPECT_EQ(outcome.failure, kKeyFileOutOfMemory);
    EXPECT_EQ(outcome.reason, "not enough memory for its Argon2 parameters: 8 MiB");
    const Bytes small = Fixture("dsa1024-v3-argon2id.ppk");  // 64 KiB
    // The allocation limit is still on here, so this shows that one file's failure doesn't stop a
    // smaller one from loading.
    EXPECT_EQ(core->AddKeyFile(small.data(), int(small.size()), passphrase.c_str(), message, &outcome), 1);
    // Zero lifts the limit. This has to happen before the big file is tried again, and before
    // other tests run.
    SetFallibleAllocationLimit(0);
    EXPECT_EQ(core->AddKeyFile(big.data(), int(big.size()), passphrase.c_str(), message, &outcome), 1);
    // The small DSA key and the big RSA key; the failed attempt left nothing behind.
    EXPECT_EQ(CountedTreeCount(core->m_ssh2Keys), 2);
    core->RemoveAllKeys();
}

// The caps at their edges: the largest accepted values pass, one more fails.
TEST(PpkVersion3, CapsAcceptTheirBoundsAndNothingBeyond) {
    // 16 digits are 8 bytes and 128 digits are 64 bytes, the two ends of the allowed salt length.
    // One uses lower case and the other upper case, so both are shown to be accepted.
    const std::string salt8(16, 'a'), salt64(128, 'F');
    struct Case {
        std::string lines;
        const char* error;  // null: accepted
    };
    // Builds the five lines in the order the reader requires. Only these lines are parsed and no
    // key is derived, so rows at the 256 MiB limit cost no such memory.
    auto lines = [](const std::string& kdf, const std::string& memory, const std::string& passes,
                    const std::string& lanes, const std::string& salt) {
        return "Key-Derivation: " + kdf + "\nArgon2-Memory: " + memory + "\nArgon2-Passes: " + passes +
               "\nArgon2-Parallelism: " + lanes + "\nArgon2-Salt: " + salt + "\n";
    };
    // Products at the limit pass and the next step fails: 8 x 262144 = 2097152 is accepted, 8 x
    // 262145 = 2097160 is not. A memory of 1 with 2097152 passes meets the product limit, so only
    // the memory minimum can refuse it. In the last two rows the salt has 130 digits, or 65 bytes,
    // and 14 digits, or 7 bytes.
    const Case cases[] = {
        {lines("Argon2id", "262144", "8", "1", salt8), nullptr},
        {lines("Argon2id", "262144", "9", "1", salt8), kWork},
        {lines("Argon2id", "262145", "1", "1", salt8), kMemory},
        {lines("Argon2i", "8192", "256", "1", salt8), nullptr},
        {lines("Argon2i", "8192", "257", "1", salt8), kWork},
        {lines("Argon2d", "1", "2097152", "1", salt8), kLittleMemory},  // memory below 8
        {lines("Argon2d", "8", "262144", "1", salt8), nullptr},
        {lines("Argon2d", "8", "262145", "1", salt8), kWork},
        {lines("Argon2d", "8", "2097152", "1", salt8), kWork},
        {lines("Argon2d", "8", "2097153", "1", salt8), kWork},  // above the passes line's own cap
        {lines("Argon2id", "128", "1", "16", salt64), nullptr},
        {lines("Argon2id", "128", "1", "17", salt64), kLanes},
        {lines("Argon2id", "136", "1", "17", salt64), kLanes},  // the lanes cap, memory enough for 17
        {lines("Argon2id", "8192", "1", "17", salt64), kLanes},
        {lines("Argon2id", "000128", "01", "016", salt64), nullptr},  // leading zeros are digits too
        {lines("Argon2id", "128", "1", "16", salt64 + "00"), kSalt},
        {lines("Argon2id", "128", "1", "16", salt8.substr(2)), kSalt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const Bytes text = BytesOf(c.lines);
        PpkLineReader reader;
        PpkStartReading(&reader, text.data(), static_cast<int32_t>(text.size()));
        PpkArgon2Lines parsed;
        // Starts non-null so that an accepted row also proves the reader sets the error to null; a
        // value left alone would fail the last check.
        const char* error = "untouched";
        EXPECT_EQ(PpkReadArgon2Lines(&reader, &parsed, &error), c.error == nullptr);
        EXPECT_EQ(ErrorText(error), ErrorText(c.error));
    }
}

}  // namespace
