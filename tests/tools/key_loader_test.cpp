// keyferry-agent's key loading: every passphrase tried costs one key
// derivation, however it came (a passphrase file, each SSH_ASKPASS answer),
// and the message comes from that attempt.
#include "tools/keyferry-agent/key_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "framework/base/memory.h"
#include "tests/support/argon2_run_counter.h"
#include "tests/keyfiles/test_support.h"

namespace {

// Gives each test a private temporary directory and an empty key store. The store belongs to the
// process-wide agent core, so keys left by one test would be seen by the next; it is emptied both
// before and after.
class KeyLoader : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kf-key-loader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_directory = pattern;
        GetAgentCore()->RemoveAllKeys();
    }
    // The files go before the directory because rmdir removes only an empty one. The two variables
    // are unset here so that an askpass program set by one test cannot answer in another.
    void TearDown() override {
        GetAgentCore()->RemoveAllKeys();
        for (const std::string& path : m_files) unlink(path.c_str());
        rmdir(m_directory.c_str());
        unsetenv("SSH_ASKPASS");
        unsetenv("SSH_ASKPASS_REQUIRE");
    }
    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // chmod. chmod sets the exact mode, which the umask would otherwise limit. Writing the same
    // name again replaces the content.
    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
        const std::string path = m_directory + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        m_files.push_back(path);
        return path;
    }
    // Loads the keys; what LoadKeyFiles wrote to standard error, line by line.
    std::vector<std::string> Load(const std::vector<KeyFileArgument>& keys, const CStringArray& passphraseFiles,
                                  KeyLoadReport* report) {
        testing::internal::CaptureStderr();
        LoadKeyFiles("keyferry-agent", keys, passphraseFiles, report);
        const std::string written = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        size_t start = 0;
        // Only text ended by a newline becomes a line: "a\nb\n" gives "a" and "b", while a tail
        // without a newline is dropped.
        for (size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(written.substr(start, end - start));
        }
        return lines;
    }

private:
    std::string m_directory;
    // May name a path twice, as when pass.txt is rewritten for each case; the second unlink then
    // finds nothing, which does no harm.
    std::vector<std::string> m_files;
};

TEST_F(KeyLoader, APassphraseFileCostsOneArgon2Run) {
    const std::string key = Write("v3.ppk", FixtureText("rsa2048-v3-argon2id.ppk"));
    struct Case {
        const char* what;
        std::string passphrase;
        int failures;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"wrong passphrase", "not it\n", 1,
         {"keyferry-agent: " + key + ": Could not load private key: wrong passphrase"}},
        {"right passphrase", FixturePassphrase() + "\n", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GetAgentCore()->RemoveAllKeys();
        CStringArray files;
        files.Add(Write("pass.txt", c.passphrase).c_str());
        KeyFileArgument argument;
        argument.path = key.c_str();
        argument.passphraseFile = 0;
        KeyLoadReport report;
        Argon2RunCounter counter;
        const std::vector<std::string> lines = Load({argument}, files, &report);
        // One run for the wrong passphrase as well as the right one: checking it first and then
        // loading in a second step would derive the key twice.
        EXPECT_EQ(counter.runs(), 1);
        EXPECT_EQ(report.failures, c.failures);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(KeyLoader, EachAskpassAnswerCostsOneArgon2Run) {
    const std::string key = Write("v3.ppk", FixtureText("rsa2048-v3-argon2id.ppk"));
    // Mode 0700 lets the script be executed. It gives the same wrong answer each time, so every
    // try is used up.
    setenv("SSH_ASKPASS", Write("askpass", "#!/bin/sh\necho wrong\n", 0700).c_str(), 1);
    setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    KeyFileArgument argument;
    argument.path = key.c_str();
    KeyLoadReport report;
    Argon2RunCounter counter;
    const std::vector<std::string> lines = Load({argument}, CStringArray(), &report);
    EXPECT_EQ(counter.runs(), kPassphraseTries);
    // Failures count keys, not tries: three wrong answers for one key make one failure and one
    // message.
    EXPECT_EQ(report.failures, 1);
    // The text spells out 3, so it must change together with kPassphraseTries.
    EXPECT_EQ(lines, std::vector<std::string>{"keyferry-agent: " + key +
                                              ": Could not load private key: wrong passphrase (3 tries)"});
}

}  // namespace
