#include "tools/keyferry-agent/askpass_confirmation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A descriptor that becomes readable when pid ends, or -1 (a kernel before
// 5.3 has none).
int OpenPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

bool IsSet(const char* name) {
    const char* value = getenv(name);
    return value && *value;
}

// In the child, before exec: its own process group (so that the whole of
// it can be ended), default signal handling (the agent's stop handlers
// write to its stop pipe; SIGPIPE is ignored there), no terminal input and
// no output into the agent's.
void PrepareChild() {
    setpgid(0, 0);
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    setenv("SSH_ASKPASS_PROMPT", "confirm", 1);
}

}  // namespace

const char* ConfirmationProgram(CString* why) {
    if (!IsSet("SSH_ASKPASS")) {
        *why = "no SSH_ASKPASS program to ask with";
        return nullptr;
    }
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
        *why = "no DISPLAY or WAYLAND_DISPLAY for SSH_ASKPASS";
        return nullptr;
    }
    return getenv("SSH_ASKPASS");
}

CAskpassConfirmation::~CAskpassConfirmation() { Finish(); }

bool CAskpassConfirmation::Start(const char* program, const char* prompt, CString& why) {
    Finish();
    // The child writes exec's errno here when the program cannot be run; a
    // successful exec closes it (close-on-exec) with nothing written.
    int execReport[2];
    if (pipe2(execReport, O_CLOEXEC) != 0) {
        why.Format("cannot start %s: %s", program, strerror(errno));
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        why.Format("cannot start %s: %s", program, strerror(errno));
        close(execReport[0]);
        close(execReport[1]);
        return false;
    }
    if (child == 0) {
        close(execReport[0]);
        PrepareChild();
        execlp(program, program, prompt, static_cast<char*>(nullptr));
        const int error = errno;
        if (write(execReport[1], &error, sizeof error) < 0) {
            // The parent then sees a program that ended at once: refused.
        }
        _exit(127);
    }
    setpgid(child, child);  // as the child does: whichever runs first
    close(execReport[1]);
    int execError = 0;
    ssize_t reported;
    while ((reported = read(execReport[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    close(execReport[0]);
    m_pid = child;
    m_state = kAsking;
    if (reported == ssize_t(sizeof execError)) {
        Finish();
        why.Format("cannot run %s: %s", program, strerror(execError));
        return false;
    }
    m_pidfd = OpenPidDescriptor(child);
    return true;
}

void CAskpassConfirmation::Reap(int status) {
    m_state = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kAllowed : kRefused;
    m_pid = 0;
    if (m_pidfd >= 0) close(m_pidfd);
    m_pidfd = -1;
}

CAskpassConfirmation::State CAskpassConfirmation::Check() {
    if (m_pid == 0) return m_state;
    // Looked at without reaping: while the program is a zombie its pid, and
    // so its process group's number, cannot be taken by another process.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return kAsking;
    kill(-m_pid, SIGKILL);  // whatever it left running in its group
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
    return m_state;
}

CAskpassConfirmation::State CAskpassConfirmation::Finish() {
    if (m_pid == 0) return m_state;
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);  // in case it had no group of its own yet
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
    m_state = kRefused;  // ended before it answered
    return m_state;
}
