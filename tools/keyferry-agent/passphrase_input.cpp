#include "tools/keyferry-agent/passphrase_input.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "framework/base/memory.h"

namespace {

const int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kSignalCount = int(sizeof kInterruptingSignals / sizeof kInterruptingSignals[0]);

volatile sig_atomic_t g_caughtSignal = 0;

void NoteSignal(int signal) { g_caughtSignal = signal; }

// Opening /dev/tty fails when the process has no controlling terminal, so success also serves as
// the test for one.
bool OpenTerminal(int* fd) {
    *fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return *fd >= 0;
}

void WriteAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

// Reads up to a line end or the end of input, one byte at a time, so that
// nothing after the line is consumed. False when nothing could be read at
// all, or a signal came.
bool ReadLine(int fd, CSecretText* answer, bool stopOnSignal) {
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            // A caught signal ends the terminal read; an interruption that left no number in
            // g_caughtSignal only repeats it.
            if (stopOnSignal && g_caughtSignal != 0) return false;
            continue;
        }
        // "abc" followed by end of input is still an answer, while end of input before the first
        // byte is not. An empty line returns true with nothing appended.
        if (n <= 0) return any;
        any = true;
        if (c == '\n' || c == '\r') break;
        answer->Append(c);  // beyond the limit the rest of the line is dropped
        c = 0;
    }
    return true;
}

PassphraseInputResult AskOnTerminal(const char* prompt, CSecretText* answer) {
    int fd;
    if (!OpenTerminal(&fd)) return kNoPassphraseSource;
    struct termios saved;
    const bool isTerminal = tcgetattr(fd, &saved) == 0;

    // Signals that would end or stop us while echo is off are caught, so the
    // terminal is restored before they take effect.
    struct sigaction previous[kSignalCount];
    struct sigaction note;
    memset(&note, 0, sizeof note);
    note.sa_handler = NoteSignal;  // no SA_RESTART: read returns EINTR
    sigemptyset(&note.sa_mask);
    g_caughtSignal = 0;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kInterruptingSignals[i], &note, &previous[i]);

    if (isTerminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
        // TCSAFLUSH also discards input typed before echo went off.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    WriteAll(fd, prompt);
    const bool got = ReadLine(fd, answer, true);
    if (isTerminal) tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's own line end was not echoed, so the cursor is moved on here.
    WriteAll(fd, "\n");
    close(fd);

    // The earlier handlers must be back before raise, or NoteSignal would swallow the signal
    // again.
    for (int i = 0; i < kSignalCount; ++i) sigaction(kInterruptingSignals[i], &previous[i], nullptr);
    if (g_caughtSignal != 0) {
        answer->Clear();
        // The process may live on, for example when continued after SIGTSTP; the question then
        // counts as cancelled.
        raise(g_caughtSignal);
        return kPassphraseCancelled;
    }
    return got ? kPassphraseGiven : kPassphraseCancelled;
}

// Waits for the child, retrying when a signal interrupts; its status.
int WaitForChild(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

PassphraseInputResult AskProgram(const char* program, const char* prompt, CSecretText* answer, int* programError) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return kPassphraseCancelled;
    // The child writes exec's errno here when the program cannot be run;
    // a successful exec closes it (close-on-exec) with nothing written.
    int execReport[2];
    if (pipe2(execReport, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return kPassphraseCancelled;
    }
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        close(execReport[0]);
        close(execReport[1]);
        return kPassphraseCancelled;
    }
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
        execlp(program, program, prompt, static_cast<char*>(nullptr));
        const int error = errno;
        if (write(execReport[1], &error, sizeof error) < 0) {
            // The parent then sees a program that gave no answer.
        }
        _exit(127);
    }
    close(out[1]);
    close(execReport[1]);
    int execError = 0;
    ssize_t reported;
    while ((reported = read(execReport[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    close(execReport[0]);
    if (reported == ssize_t(sizeof execError)) {
        close(out[0]);
        WaitForChild(child);
        *programError = execError;
        return kPassphraseProgramFailed;
    }
    const bool got = ReadLine(out[0], answer, false);
    // Whatever else it writes is not ours to keep.
    char drain[256];
    for (;;) {
        ssize_t n = read(out[0], drain, sizeof drain);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    WipeMemory(drain, sizeof drain);
    close(out[0]);
    const int status = WaitForChild(child);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        answer->Clear();
        return kPassphraseCancelled;
    }
    return kPassphraseGiven;
}

const char* AskpassProgram() {
    const char* program = getenv("SSH_ASKPASS");
    return program && *program ? program : nullptr;
}

}  // namespace

PassphraseSource FindPassphraseSource() {
    const char* require = getenv("SSH_ASKPASS_REQUIRE");
    const bool force = require && strcmp(require, "force") == 0;
    const bool never = require && strcmp(require, "never") == 0;
    // With "force" but no program named, the terminal is still tried.
    if (force && AskpassProgram()) return kAskProgram;
    int fd;
    if (OpenTerminal(&fd)) {
        close(fd);
        return kAskTerminal;
    }
    if (!never && AskpassProgram()) return kAskProgram;
    return kAskNobody;
}

const char* AskpassProgramName() {
    const char* program = AskpassProgram();
    return program ? program : "";
}

PassphraseInputResult AskPassphrase(PassphraseSource source, const char* prompt, CSecretText* answer,
                                    int* programError) {
    answer->Clear();
    *programError = 0;
    switch (source) {
        case kAskTerminal:
            return AskOnTerminal(prompt, answer);
        case kAskProgram:
            if (const char* program = AskpassProgram()) return AskProgram(program, prompt, answer, programError);
            return kNoPassphraseSource;
        default:
            return kNoPassphraseSource;
    }
}
