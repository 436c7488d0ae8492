#include "tools/keyferry-bridge/command_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "framework/base/memory.h"
#include "framework/base/monotonic_clock.h"
#include "tools/keyferry-bridge/send_all.h"

extern char** environ;

namespace {

// How long a command whose input has ended may take to end by itself, and
// then how long after SIGTERM before SIGKILL.
constexpr int kEndGraceMilliseconds = 2000;
constexpr int kTermGraceMilliseconds = 1000;

// The process groups of the commands that run. Never destroyed: clients'
// threads may still use them while the bridge exits.
std::mutex& g_runningLock = *new std::mutex;
std::set<pid_t>& g_running = *new std::set<pid_t>;
// Set when the bridge stops: the commands it ends then are not reported.
std::atomic<bool> g_stopping{false};

struct Command {
    pid_t pid = -1;
    int input = -1;   // the command's standard input, our end
    int output = -1;  // its standard output, our end
};

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Starts /bin/sh -c text with its standard input and output on pipes; false
// with errno set when it cannot.
bool Start(const char* text, Command* command) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int saved = errno;
        close(in[0]);
        close(in[1]);
        errno = saved;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a terminal's Ctrl-C is for the bridge, which
    // ends its commands itself. SIGPIPE is ignored here, not in the command.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char shell[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(text), nullptr};
    pid_t pid = -1;
    int error;
    {
        // Registered before another thread's EndRunningCommands can look.
        std::lock_guard<std::mutex> hold(g_runningLock);
        error = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
        if (error == 0) g_running.insert(pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (error != 0) {
        close(in[1]);
        close(out[0]);
        errno = error;
        return false;
    }
    command->pid = pid;
    command->input = in[1];
    command->output = out[0];
    return true;
}

// Waits up to milliseconds for pid to end, leaving it to be reaped (its
// process group stays in being until then); true when it has ended.
bool WaitEnd(pid_t pid, int milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        int done = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((done == 0 && info.si_pid == pid) || (done < 0 && errno != EINTR)) return true;
        if (MonotonicMilliseconds() >= deadline) return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Closes our ends, lets the command end (killing its group when it does
// not) and reaps it; its wait status.
int Finish(Command* command) {
    CloseFd(&command->input);
    CloseFd(&command->output);
    if (!WaitEnd(command->pid, kEndGraceMilliseconds)) {
        kill(-command->pid, SIGTERM);
        if (!WaitEnd(command->pid, kTermGraceMilliseconds)) kill(-command->pid, SIGKILL);
    }
    // What the shell started may outlive it in the group, which the shell,
    // not reaped yet, still names.
    kill(-command->pid, SIGTERM);
    {
        std::lock_guard<std::mutex> hold(g_runningLock);
        g_running.erase(command->pid);
    }
    int status = 0;
    while (waitpid(command->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool WriteAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

ssize_t ReadSome(int fd, unsigned char* buffer, size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

void DescribeStatus(int status, char* text, size_t size) {
    if (WIFEXITED(status)) {
        snprintf(text, size, "exit status %d%s", WEXITSTATUS(status),
                 WEXITSTATUS(status) == 127 ? ": not found" : WEXITSTATUS(status) == 126 ? ": not executable" : "");
    } else if (WIFSIGNALED(status)) {
        snprintf(text, size, "killed by signal %d", WTERMSIG(status));
    } else {
        snprintf(text, size, "wait status %d", status);
    }
}

}  // namespace

void RelayThroughCommand(int client, const char* text, int setUpMilliseconds, const char* program) {
    Command command;
    if (!Start(text, &command)) {
        fprintf(stderr, "%s: cannot start the command \"%s\": %s\n", program, text, strerror(errno));
        return;
    }
    enum { kClientLeft, kCommandEnded, kTimedOut } outcome = kClientLeft;
    bool answered = false;
    long long deadline = -1;  // set by the client's first bytes
    bool clientOpen = true;
    unsigned char buffer[16384];
    for (;;) {
        int timeout = -1;
        if (!answered && deadline >= 0) {
            const long long left = deadline - MonotonicMilliseconds();
            if (left <= 0) {
                outcome = kTimedOut;
                break;
            }
            timeout = int(left);
        }
        struct pollfd fds[2] = {{command.output, POLLIN, 0}, {client, short(clientOpen ? POLLIN : 0), 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[0].revents != 0) {
            ssize_t n = ReadSome(command.output, buffer, sizeof buffer);
            if (n <= 0) {
                outcome = kCommandEnded;
                break;
            }
            answered = true;
            bool sent = SendAll(client, buffer, size_t(n));
            WipeMemory(buffer, size_t(n));
            if (!sent) break;
        }
        if (clientOpen && fds[1].revents != 0) {
            ssize_t n = ReadSome(client, buffer, sizeof buffer);
            if (n <= 0) {
                // The client sends nothing more: the command's input ends,
                // its replies still come back until it ends.
                clientOpen = false;
                CloseFd(&command.input);
            } else {
                if (deadline < 0) deadline = MonotonicMilliseconds() + setUpMilliseconds;
                bool written = WriteAll(command.input, buffer, size_t(n));
                WipeMemory(buffer, size_t(n));
                if (!written) {
                    outcome = kCommandEnded;
                    break;
                }
            }
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    }
    // Commands the bridge's stop ended are not reported. Each report comes
    // before its client is closed, so that whoever sees the end has it.
    const bool report = !g_stopping;
    if (outcome == kTimedOut) {
        if (report)
            fprintf(stderr, "%s: the command \"%s\" did not answer within %g s; its client is closed\n", program,
                    text, setUpMilliseconds / 1000.0);
    } else if (outcome == kCommandEnded && clientOpen) {
        // It has ended (or closed its output, and is ended by Finish).
        const int status = Finish(&command);
        char how[64];
        DescribeStatus(status, how, sizeof how);
        if (report)
            fprintf(stderr, "%s: the command \"%s\" ended %s(%s); its client is closed\n", program, text,
                    answered ? "" : "before answering ", how);
        return;
    }
    // The client is not kept waiting while the command ends.
    shutdown(client, SHUT_RDWR);
    Finish(&command);
}

void EndRunningCommands() {
    g_stopping = true;
    std::lock_guard<std::mutex> hold(g_runningLock);
    for (pid_t group : g_running) kill(-group, SIGTERM);
}
