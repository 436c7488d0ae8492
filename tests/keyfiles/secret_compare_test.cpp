// The key readers' comparisons of secret-derived bytes, watched by memcheck:
// a PPK file's integrity value (computed from the passphrase or the private
// blob) against the one the file stores, and an SSH-1 file's decrypted check
// bytes against each other.
//
// This program is linked with --wrap on ConstantTimeEqual (see
// CMakeLists.txt): every call the readers make reaches
// __wrap_ConstantTimeEqual below, which records what was compared, copies
// both operands, marks the copies secret and runs the real comparison on
// them, then releases the verdict alone as public (the reader acts on it;
// that is the point of the check). Under memcheck (the memcheck tree) any
// branch or address the comparison computes from the bytes is an error that
// this test counts. A reader that compared some other way (strcmp, memcmp,
// a loop of its own) would not reach the wrapper and fails the recorded
// calls' checks, as does one that compared fewer digits than the value has.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/constant_time.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "keyfiles/ssh1_key_reader.h"
#include "pubkey/rsa.h"
#include "tests/keyfiles/test_support.h"
#include "tests/support/secret_marks.h"

// ConstantTimeEqual(const void*, const void*, size_t) as the linker names it:
// _Z17ConstantTimeEqualPKvS0_ and size_t's code (KEYFERRY_SIZE_T_CODE, m or
// j, from CMakeLists.txt, which gives the same name to --wrap).
#define KF_JOIN2(a, b) a##b
#define KF_JOIN(a, b) KF_JOIN2(a, b)
#define KF_REAL KF_JOIN(__real__Z17ConstantTimeEqualPKvS0_, KEYFERRY_SIZE_T_CODE)
#define KF_WRAP KF_JOIN(__wrap__Z17ConstantTimeEqualPKvS0_, KEYFERRY_SIZE_T_CODE)

namespace {

struct Compared {
    std::string a, b;  // the operands as they were
    unsigned long newErrors;  // memcheck's errors during the real comparison
};
std::vector<Compared> g_compared;

}  // namespace

extern "C" bool KF_REAL(const void* a, const void* b, size_t n);

extern "C" bool KF_WRAP(const void* a, const void* b, size_t n) {
    std::string x(static_cast<const char*>(a), n), y(static_cast<const char*>(b), n);
    const unsigned long before = SecretDependenceErrors();
    MarkSecret(&x[0], n);
    MarkSecret(&y[0], n);
    bool same = KF_REAL(x.data(), y.data(), n);
    MarkPublic(&same, sizeof same);
    const unsigned long errors = SecretDependenceErrors() - before;
    MarkPublic(&x[0], n);
    MarkPublic(&y[0], n);
    g_compared.push_back({x, y, errors});
    return same;
}

namespace {

void Release(const PpkLoadResult& r) {
    if (!r.key || r.key == WrongPassphrase) return;
    r.key->algorithm->freeKey(r.key->keyData);
    FreeMemory(r.key->comment);
    FreeMemory(r.key);
}

std::string StoredMac(const std::string& text) {
    for (const char* header : {"Private-MAC: ", "Private-Hash: "}) {
        const size_t at = text.find(header);
        if (at != std::string::npos) {
            const size_t start = at + std::strlen(header);
            return text.substr(start, text.find_first_of("\r\n", start) - start);
        }
    }
    return "";
}

struct PpkCase {
    const char* file;
    const char* passphrase;  // null: the file's own
    const char* error;       // "(none)" when it loads
};

TEST(SecretCompare, PpkIntegrityValueIsComparedWholeWithoutBranches) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    const std::string passphrase = FixturePassphrase();
    const PpkCase cases[] = {
        {"rsa1024.ppk", "", "(none)"},                         // version 2, HMAC-SHA-1 of the plain file
        {"rsa1024-enc.ppk", nullptr, "(none)"},               // keyed by the passphrase
        {"rsa1024-enc.ppk", "not the passphrase", "wrong passphrase"},
        {"rsa2048-v3.ppk", "", "(none)"},                      // version 3, HMAC-SHA-256
        {"dsa1024-v3-argon2id.ppk", nullptr, "(none)"},        // keyed by Argon2
        {"dsa1024-v3-argon2id.ppk", "not the passphrase", "wrong passphrase"},
    };
    for (const PpkCase& c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + (c.passphrase ? c.passphrase : "(right passphrase)"));
        const std::string text = FixtureText(c.file);
        const std::string stored = StoredMac(text);
        ASSERT_FALSE(stored.empty());
        g_compared.clear();
        PpkLoadResult r = LoadPpkText(text, c.passphrase ? c.passphrase : passphrase.c_str());
        EXPECT_EQ(ErrorText(r.error), c.error);
        Release(r);
        // One comparison, of every digit the file stores, with no branch.
        ASSERT_EQ(g_compared.size(), 1u);
        const Compared& done = g_compared[0];
        EXPECT_EQ(done.a.size(), stored.size());
        EXPECT_TRUE(done.a == stored || done.b == stored) << done.a << " " << done.b;
        EXPECT_EQ(done.newErrors, 0u) << "memcheck saw a branch or an address computed from the compared bytes";
    }
}

TEST(SecretCompare, Ssh1CheckBytesAreComparedWithoutBranches) {
    ASSERT_TRUE(SecretMarksWatched()) << KEYFERRY_NOT_WATCHED;
    const std::string passphrase = FixturePassphrase();
    struct Case {
        const char* passphrase;
        int result;
    };
    for (const Case& c : {Case{passphrase.c_str(), 1}, Case{"not the passphrase", -1}}) {
        SCOPED_TRACE(c.passphrase);
        const Bytes file = Fixture("ssh1-1024-enc.key");
        RsaKey key{};
        const char* error = nullptr;
        g_compared.clear();
        EXPECT_EQ(LoadSsh1Key(file.data(), static_cast<int32_t>(file.size()), &key, c.passphrase, &error), c.result);
        ReleaseRsaKeyFields(&key);
        // The two check bytes against the two before them, in one comparison.
        ASSERT_EQ(g_compared.size(), 1u);
        EXPECT_EQ(g_compared[0].a.size(), 2u);
        EXPECT_EQ(g_compared[0].a == g_compared[0].b, c.result == 1);
        EXPECT_EQ(g_compared[0].newErrors, 0u)
            << "memcheck saw a branch or an address computed from the check bytes";
    }
}

}  // namespace
