// The pieces of keyferry-agent's confirmation prompt: the prompt's text and
// the requester's name, and the SSH_ASKPASS program run as a child that is
// watched without waiting and always ended and reaped.
#include "tools/keyferry-agent/askpass_confirmation.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "framework/base/monotonic_clock.h"
#include "tools/keyferry-agent/peer_program.h"

namespace {

std::string S(const CString& text) { return text.GetString(); }

TEST(ConfirmationPrompt, NamesTheKeyTheFingerprintAndTheRequester) {
    EXPECT_EQ(S(ConfirmationPromptText("work key", "SHA256:abc", "ssh-keygen", 4242)),
              "Allow use of key work key?\nKey fingerprint SHA256:abc\nRequested by ssh-keygen (pid 4242)");
    EXPECT_EQ(S(ConfirmationPromptText("k", "SHA256:abc", "", 17)),
              "Allow use of key k?\nKey fingerprint SHA256:abc\nRequested by an unknown program (pid 17)");
    EXPECT_EQ(S(ConfirmationPromptText("k", "SHA256:abc", "ssh", 0)),
              "Allow use of key k?\nKey fingerprint SHA256:abc\nRequested by an unknown program");
}

// A comment (chosen by whoever added the key) or a program name cannot add
// a line of its own, such as a false "Requested by".
TEST(ConfirmationPrompt, ControlCharactersCannotMakeLines) {
    EXPECT_EQ(S(ConfirmationPromptText("evil?\nRequested by trusted (pid 1)\r\t\x7f", "SHA256:abc", "a\nb", 5)),
              "Allow use of key evil??Requested by trusted (pid 1)????\nKey fingerprint SHA256:abc\n"
              "Requested by a?b (pid 5)");
    EXPECT_EQ(S(PrintableText("caf\xc3\xa9")), "caf\xc3\xa9") << "UTF-8 stays";
}

TEST(PeerProgram, NameOfARunningProcessAndOfNone) {
    // A child of its own: this test program may run under memcheck, whose
    // executable /proc shows.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string name;
    for (int i = 0; i < 500 && (name = S(ProgramNameOfProcess(child))) != "sleep"; ++i) usleep(10000);
    EXPECT_EQ(name, "sleep");
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(S(ProgramNameOfProcess(child)), "") << "a process that is gone";
    EXPECT_EQ(S(ProgramNameOfProcess(0)), "");
}

// Waits (up to 10 s) for the prompt to end, as the agent's loop does.
CAskpassConfirmation::State WaitForEnd(CAskpassConfirmation& prompt) {
    const long long deadline = MonotonicMilliseconds() + 10000;
    CAskpassConfirmation::State state;
    while ((state = prompt.Check()) == CAskpassConfirmation::kAsking && MonotonicMilliseconds() < deadline) {
        struct pollfd fd = {prompt.WakeDescriptor(), POLLIN, 0};
        poll(&fd, fd.fd >= 0 ? 1 : 0, 50);
    }
    return state;
}

// No such process, or a zombie (ended, not yet reaped by whoever inherited it).
bool Gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", long(pid));
    FILE* f = fopen(path, "r");
    if (!f) return true;
    char line[512] = {};
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    const char* close = strrchr(line, ')');
    return n == 0 || (close && close[1] == ' ' && close[2] == 'Z');
}

TEST(AskpassConfirmation, ExitStatusZeroAllowsAnythingElseRefuses) {
    CString why;
    CAskpassConfirmation yes;
    ASSERT_TRUE(yes.Start("true", "prompt", why)) << why.GetString();
    const pid_t pid = yes.Pid();
    EXPECT_EQ(WaitForEnd(yes), CAskpassConfirmation::kAllowed);
    EXPECT_TRUE(Gone(pid)) << "reaped";
    EXPECT_EQ(yes.WakeDescriptor(), -1);
    EXPECT_EQ(yes.Finish(), CAskpassConfirmation::kAllowed) << "an answer given stays";

    CAskpassConfirmation no;
    ASSERT_TRUE(no.Start("false", "prompt", why));
    EXPECT_EQ(WaitForEnd(no), CAskpassConfirmation::kRefused);
}

// An executable script in a new temporary file; its path.
std::string WriteScript(const std::string& text) {
    char path[] = "/tmp/kf-askpass-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    fchmod(fd, 0700);
    close(fd);
    return path;
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    char buffer[64] = {};
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    return std::string(buffer, n);
}

// The prompt is the one argument; the program sees SSH_ASKPASS_PROMPT.
TEST(AskpassConfirmation, GetsThePromptAndConfirmInItsEnvironment) {
    const std::string script =
        WriteScript("#!/bin/sh\n[ \"$SSH_ASKPASS_PROMPT\" = confirm ] && [ $# = 1 ] && [ \"$1\" = \"a b\nc\" ]\n");
    CString why;
    CAskpassConfirmation checked;
    ASSERT_TRUE(checked.Start(script.c_str(), "a b\nc", why)) << why.GetString();
    EXPECT_EQ(WaitForEnd(checked), CAskpassConfirmation::kAllowed);
    CAskpassConfirmation other;
    ASSERT_TRUE(other.Start(script.c_str(), "another prompt", why));
    EXPECT_EQ(WaitForEnd(other), CAskpassConfirmation::kRefused);
    unlink(script.c_str());
    EXPECT_EQ(getenv("SSH_ASKPASS_PROMPT"), nullptr) << "set in the child only";
}

TEST(AskpassConfirmation, AProgramThatCannotRunIsRefusedAtStart) {
    CString why;
    CAskpassConfirmation prompt;
    EXPECT_FALSE(prompt.Start("/nonexistent/askpass", "prompt", why));
    EXPECT_NE(std::string(why.GetString()).find("cannot run /nonexistent/askpass"), std::string::npos)
        << why.GetString();
    EXPECT_EQ(prompt.Pid(), 0);
    EXPECT_EQ(prompt.Check(), CAskpassConfirmation::kRefused);
}

// Ending a prompt (time limit, client gone, agent stopping) ends what it
// started in its process group too, and reaps it; so does its end by
// itself, and the destructor.
TEST(AskpassConfirmation, EveryEndLeavesNothingRunning) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        const std::string pidFile = WriteScript("");
        const std::string script = WriteScript("#!/bin/sh\nsleep 600 2>/dev/null &\necho $! > " + pidFile +
                                               (way == 1 ? "\nexit 0\n" : "\nwait\n"));
        CString why;
        pid_t leader = 0;
        {
            CAskpassConfirmation prompt;
            ASSERT_TRUE(prompt.Start(script.c_str(), "prompt", why));
            leader = prompt.Pid();
            const long long deadline = MonotonicMilliseconds() + 10000;
            while (ReadFile(pidFile).empty() && MonotonicMilliseconds() < deadline) usleep(10000);
            if (way == 0) {
                EXPECT_EQ(prompt.Finish(), CAskpassConfirmation::kRefused);
            } else if (way == 1) {
                EXPECT_EQ(WaitForEnd(prompt), CAskpassConfirmation::kAllowed);
            } else {
                EXPECT_EQ(prompt.Check(), CAskpassConfirmation::kAsking);  // the destructor ends it
            }
        }
        const pid_t sleeper = pid_t(atol(ReadFile(pidFile).c_str()));
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(Gone(leader)) << "the program is reaped";
        // The sleeper is not our child: it is gone once init reaps it.
        const long long deadline = MonotonicMilliseconds() + 10000;
        while (!Gone(sleeper) && MonotonicMilliseconds() < deadline) usleep(10000);
        EXPECT_TRUE(Gone(sleeper)) << "what it started is ended";
        unlink(pidFile.c_str());
        unlink(script.c_str());
    }
}

}  // namespace
