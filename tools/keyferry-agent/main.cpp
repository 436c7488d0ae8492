// keyferry-agent: the agent core on a Unix socket for OpenSSH clients, with
// ssh-agent's conventions (see kAgentHelp in agent_options.cpp).
//
// Every --key file is loaded before the socket exists. By default the agent
// then forks into the background and prints the shell commands that point
// SSH_AUTH_SOCK and SSH_AGENT_PID at it; -D keeps it in the foreground.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/keyferry-agent/agent_front_end.h"
#include "tools/keyferry-agent/agent_options.h"
#include "tools/keyferry-agent/agent_socket_server.h"
#include "tools/keyferry-agent/key_loader.h"
#include "tools/keyferry-agent/signature_workers.h"
#include "framework/posix/program_start.h"
#include "framework/posix/stop_signals.h"
#include "framework/base/version.h"

namespace {

const char kProgram[] = "keyferry-agent";

CAgentSocketServer* g_server = nullptr;

void OnStopSignal(int) {
    if (g_server) g_server->Stop();  // a write to a pipe: safe here
}

void PrintNotice(void*, const char* text) {
    fprintf(stderr, "%s: %s\n", kProgram, text);
    fflush(stderr);
}

bool UseCShell(ShellSyntax syntax) {
    if (syntax != kShellFromEnvironment) return syntax == kShellC;
    const char* shell = getenv("SHELL");
    const size_t length = shell ? strlen(shell) : 0;
    return length >= 3 && strcmp(shell + length - 3, "csh") == 0;
}

// A value for the shell: as it is when it holds only harmless characters,
// otherwise in single quotes.
CString ShellWord(const CString& text) {
    bool plain = !text.IsEmpty();
    for (int i = 0; i < text.GetLength() && plain; ++i) {
        const char c = text.GetAt(i);
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("/._-+,:@%", c);
    }
    if (plain) return text;
    CString quoted("'");
    for (int i = 0; i < text.GetLength(); ++i) {
        if (text.GetAt(i) == '\'') {
            quoted += "'\\''";
        } else {
            quoted += text.GetAt(i);
        }
    }
    quoted += "'";
    return quoted;
}

void PrintEnvironment(bool cShell, const CString& socketPath, long pid) {
    const CString socket = ShellWord(socketPath);
    if (cShell) {
        printf("setenv SSH_AUTH_SOCK %s;\nsetenv SSH_AGENT_PID %ld;\n", socket.GetString(), pid);
    } else {
        printf("SSH_AUTH_SOCK=%s; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=%ld; export SSH_AGENT_PID;\n",
               socket.GetString(), pid);
    }
    printf("echo Agent pid %ld;\n", pid);
}

// The process number in SSH_AGENT_PID, or 0 after telling why it is none:
// as a pid_t, at least 2 (kill(2) gives 0, 1 and negative numbers other
// meanings: our group, init, every process), parsed in range so that no
// wider number wraps into one of those.
pid_t AgentPidFromEnvironment() {
    const char* text = getenv("SSH_AGENT_PID");
    if (!text) {
        fprintf(stderr, "%s: SSH_AGENT_PID is not set, cannot end the agent\n", kProgram);
        return 0;
    }
    const char* why = nullptr;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    const long long largest = (1LL << (8 * sizeof(pid_t) - 1)) - 1;
    if (end == text || *end != 0) {
        why = "invalid";
    } else if ((errno == ERANGE && value > 0) || value > largest) {
        why = "too large";
    } else if (errno == ERANGE || value < 2) {
        why = "too small";
    }
    if (why) {
        fprintf(stderr, "%s: SSH_AGENT_PID=\"%s\", which is not a good PID: %s\n", kProgram, text, why);
        return 0;
    }
    return pid_t(value);
}

// -k: ends the agent named by SSH_AGENT_PID and prints the commands that
// forget it.
int KillAgent(bool cShell) {
    const pid_t pid = AgentPidFromEnvironment();
    if (pid == 0) return 1;
    if (kill(pid, SIGTERM) != 0) {
        fprintf(stderr, "%s: cannot end agent pid %ld: %s\n", kProgram, long(pid), strerror(errno));
        return 1;
    }
    if (cShell) {
        printf("unsetenv SSH_AUTH_SOCK;\nunsetenv SSH_AGENT_PID;\n");
    } else {
        printf("unset SSH_AUTH_SOCK;\nunset SSH_AGENT_PID;\n");
    }
    printf("echo Agent pid %ld killed;\n", long(pid));
    return 0;
}

CString CountText(int count, const char* kind) {
    CString text;
    text.Format("%d %s key%s", count, kind, count == 1 ? "" : "s");
    return text;
}

// The most keys the ready line names one by one; with more it gives the
// counts alone (ssh-add -l lists them).
constexpr int kReadyLineKeysNamed = 5;

// "keyferry-agent: ready on SOCKET, pid N, 2 SSH-2 keys and 1 SSH-1 key:
// 2048 SHA256:... comment (RSA); ..." with up to kReadyLineKeysNamed keys,
// the counts alone with more.
CString ReadyLine(const CString& socketPath, long pid, const KeyLoadReport& report) {
    int ssh2 = 0, ssh1 = 0;
    CString names;
    const bool named = int(report.keys.size()) <= kReadyLineKeysNamed;
    // SSH-2 keys first, as the identity lists come.
    for (int pass = 0; pass < 2; ++pass) {
        for (const LoadedKey& key : report.keys) {
            if (key.ssh1 != (pass == 1)) continue;
            (key.ssh1 ? ssh1 : ssh2)++;
            if (!named) continue;
            names += names.IsEmpty() ? ": " : "; ";
            names += key.description;
        }
    }
    CString line;
    line.Format("%s: ready on %s, pid %ld, %s and %s", kProgram, socketPath.GetString(), pid,
                CountText(ssh2, "SSH-2").GetString(), CountText(ssh1, "SSH-1").GetString());
    if (report.failures > 0) {
        CString failed;
        failed.Format(" (%d key file%s not loaded)", report.failures, report.failures == 1 ? "" : "s");
        line += failed;
    }
    return line + names;
}

// A new 0700 directory under $TMPDIR (or /tmp) for the socket.
bool MakeSocketDirectory(CString* directory, CString* socketPath) {
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    CString templateText;
    templateText.Format("%s/keyferry-XXXXXX", base);
    std::string buffer = templateText.str();
    if (!mkdtemp(&buffer[0])) {
        fprintf(stderr, "%s: cannot make a directory for the socket in %s: %s\n", kProgram, base, strerror(errno));
        return false;
    }
    *directory = buffer.c_str();
    socketPath->Format("%s/agent.%ld", buffer.c_str(), long(getpid()));
    return true;
}

// A relative socket path made absolute against the current directory:
// the background process leaves that directory (for /), and must still
// find the socket to remove it at exit. False, with a message, when the
// current directory cannot be named.
bool MakeAbsolute(CString* path) {
    if (path->IsEmpty() || path->GetAt(0) == '/') return true;
    char* directory = getcwd(nullptr, 0);
    if (!directory) {
        fprintf(stderr, "%s: cannot make the socket path %s absolute: %s\n", kProgram, path->GetString(),
                strerror(errno));
        return false;
    }
    CString absolute(directory);
    free(directory);
    if (absolute.IsEmpty() || absolute.GetAt(absolute.GetLength() - 1) != '/') absolute += "/";
    *path = absolute + *path;
    return true;
}

// The background process: its own session, no terminal, no stray output.
void Detach() {
    setsid();
    if (chdir("/") != 0) {
        // Staying where we are is harmless.
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
}

// Forks. The parent prints the ready line (standard error) and the
// commands for eval, then exits: the socket and the keys belong to the
// child, which detaches from the terminal and returns true. False when
// there is no child.
bool ContinueInBackground(bool cShell, const CString& socketPath, const KeyLoadReport& report) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: cannot go into the background: %s\n", kProgram, strerror(errno));
        return false;
    }
    if (child > 0) {
        fprintf(stderr, "%s\n", ReadyLine(socketPath, long(child), report).GetString());
        PrintEnvironment(cShell, socketPath, long(child));
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    Detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!OpenStandardDescriptors()) return 1;
    AgentOptions options;
    CString error;
    if (!ParseAgentOptions(argc, argv, &options, error)) {
        fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, error.GetString(), kProgram);
        return 2;
    }
    if (options.help) {
        fputs(kAgentHelp, stdout);
        return 0;
    }
    if (options.version) {
        printf("%s %s\n", kProgram, KEYFERRY_VERSION);
        return 0;
    }
    const bool cShell = UseCShell(options.shell);
    if (options.kill) return KillAgent(cShell);

    if (!MakeAbsolute(&options.socketPath)) return 1;
    RaiseDescriptorLimit();
    KeyLoadReport report;
    LoadKeyFiles(kProgram, options.keys, options.passphraseFiles, &report);
    if (report.failures > 0 && !options.keepGoing) {
        fprintf(stderr, "%s: %d of %d key files not loaded; not starting (--keep-going serves the others)\n",
                kProgram, report.failures, int(options.keys.size()));
        return 1;
    }

    CString directory;
    CString socketPath = options.socketPath;
    if (socketPath.IsEmpty() && !MakeSocketDirectory(&directory, &socketPath)) return 1;

    // Handlers first: a signal that comes before Run still stops it, and
    // the socket is removed.
    CAgentFrontEnd frontEnd;
    frontEnd.SetConfirmTimeout(options.confirmTimeoutSeconds);
    frontEnd.SetNoticeFunction(PrintNotice, nullptr);
    CAgentSocketServer server(CAgentFrontEnd::AnswerFunction, &frontEnd);
    server.SetTickFunction(CAgentFrontEnd::TickFunction, &frontEnd);
    server.SetNoticeFunction(PrintNotice, nullptr);
    server.SetConnectionClosedFunction(CAgentFrontEnd::ConnectionClosedFunction, &frontEnd);
    g_server = &server;
    // SIGHUP, SIGINT and SIGTERM stop the server (which then removes the
    // socket); a client that goes away does not kill the agent.
    InstallStopSignals(OnStopSignal);

    if (!server.Listen(socketPath, error)) {
        g_server = nullptr;
        fprintf(stderr, "%s: %s\n", kProgram, error.GetString());
        if (!directory.IsEmpty()) rmdir(directory);
        return 1;
    }

    if (options.foreground) {
        printf("%s\n", ReadyLine(socketPath, long(getpid()), report).GetString());
        fflush(stdout);
    } else if (!ContinueInBackground(cShell, socketPath, report)) {
        server.Close();
        if (!directory.IsEmpty()) rmdir(directory);
        return 1;
    }

    // Threads only now: a fork keeps none of them.
    frontEnd.StartWorkers(options.workers > 0 ? options.workers : CSignatureWorkers::DefaultCount());
    int ok = server.Run(error);
    if (!ok) fprintf(stderr, "%s: %s\n", kProgram, error.GetString());
    g_server = nullptr;
    server.Close();
    if (!directory.IsEmpty()) rmdir(directory);
    return ok ? 0 : 1;
}
