// keyferry-bridge --socket-file PATH --listen UNIXPATH [--timeout SECONDS]
// keyferry-bridge --exec COMMAND --listen UNIXPATH [--timeout SECONDS]
// keyferry-bridge --help
//
// Lets OpenSSH on Linux (or in WSL) use the agent of the KeePass plug-in
// through its Cygwin/MSYS socket emulation. Listens on a Unix socket (mode
// 0600); for each OpenSSH client it reads the socket file afresh (so an
// agent restarted with a new port and secret is found), connects to
// 127.0.0.1:PORT, presents the secret, swaps credentials (our pid, uid and
// gid) and then relays bytes both ways until either side closes. The whole
// set-up, connect() included, has one time limit (--timeout, 30 s by
// default). Each client has a thread of its own; there are as many as
// descriptors allow. A socket file that does not exist yet at start (the
// plug-in writes it when its emulation starts) is waited for, saying so.
// With --exec instead (WSL2, whose Linux side cannot reach the Windows
// host's 127.0.0.1), each client is relayed through a run of COMMAND of
// its own (command_relay.h), the first reply due within --timeout.
// Runs until SIGHUP, SIGINT or SIGTERM, then removes its socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "framework/base/byte_order.h"
#include "crypto/constant_time.h"
#include "tools/keyferry-bridge/command_relay.h"
#include "tools/keyferry-bridge/cygwin_socket_file.h"
#include "tools/keyferry-bridge/send_all.h"
#include "framework/base/memory.h"
#include "framework/base/monotonic_clock.h"
#include "framework/base/version.h"
#include "framework/posix/program_start.h"
#include "framework/posix/stop_signals.h"
#include "framework/posix/unique_fd.h"
#include "framework/posix/unix_listener.h"

namespace {

const char kProgram[] = "keyferry-bridge";
constexpr int kDefaultSetUpSeconds = 30;
// When accept runs out of descriptors the listener rests this long (or
// until a client ends), instead of failing again and again at once.
constexpr int kAcceptPauseMilliseconds = 250;
// How often a socket file that does not exist yet is looked for.
constexpr int kSocketFilePollMilliseconds = 200;
// A client's thread needs little: its relay buffer and a few calls deep.
constexpr size_t kClientStackBytes = 512 * 1024;

CStopPipe g_stopPipe;
const char* g_socketFile = nullptr;
const char* g_command = nullptr;  // --exec
int g_setUpMilliseconds = kDefaultSetUpSeconds * 1000;
std::atomic<int> g_clients{0};

void OnStopSignal(int) { g_stopPipe.Signal(); }

enum WaitResult { kReady, kTimedOut, kFailed };

// Waits until deadline (monotonic milliseconds) for fd to become ready for events.
WaitResult WaitFor(int fd, short events, long long deadline) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        const long long left = deadline - MonotonicMilliseconds();
        if (left <= 0) return kTimedOut;
        int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return kTimedOut;
        return ready > 0 ? kReady : kFailed;
    }
}

// Exactly length bytes by deadline; kFailed when the agent closes or fails.
WaitResult ReceiveExactly(int fd, unsigned char* data, size_t length, long long deadline) {
    while (length > 0) {
        const WaitResult waited = WaitFor(fd, POLLIN, deadline);
        if (waited != kReady) return waited;
        ssize_t n = recv(fd, data, length, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return kFailed;
        data += n;
        length -= size_t(n);
    }
    return kReady;
}

// connect() to the agent by deadline: without it a full listen queue on
// the plug-in's side holds the client for minutes. fd stays blocking.
WaitResult ConnectBy(int fd, const struct sockaddr_in& agent, long long deadline) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return kFailed;
    WaitResult result = kReady;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&agent), sizeof agent) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = kFailed;
        } else {
            result = WaitFor(fd, POLLOUT, deadline);
            int error = 0;
            socklen_t size = sizeof error;
            if (result == kReady && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)) {
                errno = error;
                result = kFailed;
            }
        }
    }
    const int saved = errno;
    if (fcntl(fd, F_SETFL, flags) != 0 && result == kReady) return kFailed;
    errno = saved;
    return result;
}

// A connection to the agent with the handshake done, or -1 (reason on
// stderr). Everything, the socket file's reading included, happens within
// g_setUpMilliseconds.
int ConnectToAgent() {
    const long long deadline = MonotonicMilliseconds() + g_setUpMilliseconds;
    CygwinSocketAddress address;
    CString message;
    if (!ReadCygwinSocketFile(g_socketFile, &address, message)) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return -1;
    }
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        fprintf(stderr, "%s: cannot create a socket: %s\n", kProgram, strerror(errno));
        WipeMemory(address.secret, sizeof address.secret);
        return -1;
    }
    struct sockaddr_in agent;
    memset(&agent, 0, sizeof agent);
    agent.sin_family = AF_INET;
    agent.sin_port = htons(address.port);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned port = address.port;
    const double limit = g_setUpMilliseconds / 1000.0;
    bool ok = false;
    const WaitResult connected = ConnectBy(fd.Get(), agent, deadline);
    if (connected == kTimedOut) {
        fprintf(stderr, "%s: cannot connect to 127.0.0.1:%u (from %s): no answer within %g s\n", kProgram, port,
                g_socketFile, limit);
    } else if (connected != kReady) {
        fprintf(stderr, "%s: cannot connect to 127.0.0.1:%u (from %s): %s\n", kProgram, port, g_socketFile,
                strerror(errno));
    } else {
        // Each step goes in one send: older plug-ins read each in one receive.
        unsigned char echo[kCygwinSecretBytes];
        unsigned char credentials[12];
        StoreLittleEndian32(credentials, uint32_t(getpid()));
        StoreLittleEndian32(credentials + 4, uint32_t(getuid()));
        StoreLittleEndian32(credentials + 8, uint32_t(getgid()));
        unsigned char answer[12];
        WaitResult step = SendAll(fd.Get(), address.secret, sizeof address.secret) ? kReady : kFailed;
        if (step == kReady) step = ReceiveExactly(fd.Get(), echo, sizeof echo, deadline);
        if (step == kTimedOut) {
            fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not answer the secret within %g s\n", kProgram,
                    port, limit);
        } else if (step != kReady || !ConstantTimeEqual(echo, address.secret, sizeof echo)) {
            fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not accept the secret of %s\n", kProgram, port,
                    g_socketFile);
        } else {
            step = SendAll(fd.Get(), credentials, sizeof credentials) ? kReady : kFailed;
            if (step == kReady) step = ReceiveExactly(fd.Get(), answer, sizeof answer, deadline);
            if (step == kTimedOut) {
                fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not answer the credentials within %g s\n",
                        kProgram, port, limit);
            } else if (step != kReady || memcmp(answer + 4, credentials + 4, 8) != 0) {
                fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not complete the credentials exchange\n",
                        kProgram, port);
            } else {
                ok = true;
            }
        }
        WipeMemory(echo, sizeof echo);
    }
    WipeMemory(address.secret, sizeof address.secret);
    return ok ? fd.Release() : -1;
}

// Copies what from has to to; false when from has ended or either side failed.
bool Pass(int from, int to, unsigned char* buffer, size_t size) {
    ssize_t n;
    do {
        n = recv(from, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    bool ok = SendAll(to, buffer, size_t(n));
    WipeMemory(buffer, size_t(n));
    return ok;
}

// Relays one client, through the command or to the agent.
void Serve(int client) {
    if (g_command) {
        RelayThroughCommand(client, g_command, g_setUpMilliseconds, kProgram);
        return;
    }
    UniqueFd agentFd(ConnectToAgent());
    if (agentFd) {
        const int agent = agentFd.Get();
        unsigned char buffer[16384];
        bool clientOpen = true;
        for (;;) {
            struct pollfd fds[2] = {{agent, POLLIN, 0}, {client, short(clientOpen ? POLLIN : 0), 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0 && !Pass(agent, client, buffer, sizeof buffer)) break;
            if (clientOpen && fds[1].revents != 0 && !Pass(client, agent, buffer, sizeof buffer)) {
                // The client will send nothing more: let the agent's replies
                // still come back until it closes.
                clientOpen = false;
                shutdown(agent, SHUT_WR);
            }
            if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        }
    }
}

void* ServeClient(void* argument) {
    {
        UniqueFd client(int(reinterpret_cast<intptr_t>(argument)));
        Serve(client.Get());
    }  // closed before the count drops: the count stands for descriptors
    --g_clients;
    return nullptr;
}

const char kUsage[] =
    "usage: keyferry-bridge --socket-file PATH --listen UNIXPATH [--timeout SECONDS]\n"
    "       keyferry-bridge --exec COMMAND --listen UNIXPATH [--timeout SECONDS]\n";

void Usage() { fputs(kUsage, stderr); }

void Help() {
    fputs(kUsage, stdout);
    fputs("\n"
          "Lets OpenSSH on Linux or WSL use the agent of the KeePass plug-in through its\n"
          "Cygwin/MSYS socket emulation: each client of the Unix socket is relayed to the\n"
          "emulation on 127.0.0.1, the secret and credentials steps done for it.\n"
          "\n"
          "  --socket-file PATH  the plug-in's Cygwin socket file (its port and secret),\n"
          "                      read afresh for every client; waited for when it does\n"
          "                      not exist yet at start\n"
          "  --exec COMMAND      instead of the socket file: for each client, run COMMAND\n"
          "                      with /bin/sh -c, the client's bytes on its standard\n"
          "                      input and its standard output back (from WSL2:\n"
          "                      \"/mnt/c/PATH/agent-request.exe --stdio\")\n"
          "  --listen UNIXPATH   the Unix socket to listen on (mode 0600); give it to\n"
          "                      OpenSSH as SSH_AUTH_SOCK\n"
          "  --timeout SECONDS   time limit of each client's connect and handshake\n"
          "                      (with --exec: of the command's first reply),\n"
          "                      1 to 3600 (default 30)\n"
          "  -h, --help          print this help and exit\n"
          "  -V, --version       print the version and exit\n"
          "\n"
          "SIGHUP, SIGINT and SIGTERM end it and remove its socket.\n",
          stdout);
}

// --socket-file (into g_socketFile) or --exec (into g_command, not
// empty), one of them, and --listen, needed, and --timeout (1 to 3600
// seconds, into g_setUpMilliseconds); false for anything else.
bool ParseArguments(int argc, char** argv, const char** listenPath) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--socket-file") == 0 && i + 1 < argc) {
            g_socketFile = argv[++i];
        } else if (strcmp(argv[i], "--exec") == 0 && i + 1 < argc && *argv[i + 1]) {
            g_command = argv[++i];
        } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            *listenPath = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long seconds = strtol(argv[++i], &end, 10);
            if (*argv[i] == 0 || *end != 0 || seconds < 1 || seconds > 3600) return false;
            g_setUpMilliseconds = int(seconds) * 1000;
        } else {
            return false;
        }
    }
    return (g_socketFile != nullptr) != (g_command != nullptr) && *listenPath;
}

// SIGHUP, SIGINT and SIGTERM write to the stop pipe, which ends the accept
// loop; a client that goes away does not kill the bridge.
bool InstallStopPipe() {
    if (!g_stopPipe.Open()) {
        fprintf(stderr, "%s: cannot create the stop pipe: %s\n", kProgram, strerror(errno));
        return false;
    }
    InstallStopSignals(OnStopSignal);
    return true;
}

// Failures of accept that leave the pending client queued.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How many clients the descriptor limit lets us relay at once: each holds
// two (its own and the agent's) and briefly a third for the socket file,
// or with --exec three (its own and the command's two pipes) and briefly
// two more; a few are kept for the rest of us. Past it clients wait in the listen
// queue, as when accept itself runs short, instead of being accepted and
// then dropped for want of a descriptor.
int ClientBudget() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 30;
    const long long budget = (static_cast<long long>(limit.rlim_cur) - 16) / (g_command ? 5 : 2);
    return budget < 1 ? 1 : budget > (1 << 30) ? 1 << 30 : int(budget);
}

// Serves each trusted client on a thread of its own until the stop pipe
// has something; the exit status.
int AcceptUntilStopped(int listener) {
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&detached, kClientStackBytes);
    int status = 0;
    bool paused = false;        // the listener is not polled until a client ends or the pause is over
    long long resumeAt = 0;     // monotonic milliseconds
    int clientsAtPause = 0;
    bool shortageTold = false;  // reported, and clients still wait
    const int budget = ClientBudget();
    for (;;) {
        int timeout = -1;
        if (paused) {
            const long long left = resumeAt - MonotonicMilliseconds();
            if (left <= 0 || g_clients.load() < clientsAtPause) {
                paused = false;
            } else {
                timeout = left < 50 ? int(left) : 50;  // a client's end shows only in g_clients
            }
        }
        struct pollfd fds[2] = {{g_stopPipe.ReadEnd(), POLLIN, 0}, {paused ? -1 : listener, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "%s: poll failed: %s\n", kProgram, strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents != 0) break;
        if (!(fds[1].revents & POLLIN)) continue;
        // Every client that waits; the listener does not block.
        for (;;) {
            UniqueFd client(g_clients.load() < budget ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1);
            if (!client) {
                if (g_clients.load() >= budget) errno = EMFILE;
                if (IsResourceShortage(errno)) {
                    if (!shortageTold) {
                        fprintf(stderr, "%s: cannot accept new clients (%s); they wait until a connection closes\n",
                                kProgram, strerror(errno));
                    }
                    shortageTold = true;
                    paused = true;
                    resumeAt = MonotonicMilliseconds() + kAcceptPauseMilliseconds;
                    clientsAtPause = g_clients.load();
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    shortageTold = false;  // nobody waits any more: the spell is over
                }
                break;  // anything else: try again on the next wake-up
            }
            if (!PeerIsTrusted(client.Get())) continue;
            ++g_clients;
            pthread_t thread;
            if (pthread_create(&thread, &detached, ServeClient, reinterpret_cast<void*>(intptr_t(client.Get()))) == 0) {
                client.Release();  // the client's thread closes it
            } else {
                --g_clients;
            }
        }
    }
    pthread_attr_destroy(&detached);
    return status;
}

// Reads the socket file into address; while it does not exist, waits for
// it (polling, saying so once), and an empty file that has just appeared is
// taken as one being written. True when read, or when a stop signal came
// first (stopped set); false with the reason in message.
bool AwaitSocketFile(CygwinSocketAddress* address, CString& message, bool* stopped) {
    bool waited = false;
    for (;;) {
        CygwinSocketFileFailure failure;
        if (ReadCygwinSocketFile(g_socketFile, address, message, &failure)) return true;
        const bool notYet = failure == CygwinSocketFileFailure::kMissing ||
                            (waited && failure == CygwinSocketFileFailure::kEmpty);
        if (!notYet) return false;
        if (!waited) {
            fprintf(stderr, "%s: waiting for socket file %s (the plug-in writes it when its Cygwin emulation starts)\n",
                    kProgram, g_socketFile);
            waited = true;
        }
        struct pollfd stop = {g_stopPipe.ReadEnd(), POLLIN, 0};
        int ready = poll(&stop, 1, kSocketFilePollMilliseconds);
        if (ready > 0) {
            *stopped = true;
            return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!OpenStandardDescriptors()) return 1;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        Help();
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("keyferry-bridge %s\n", KEYFERRY_VERSION);
        return 0;
    }
    const char* listenPath = nullptr;
    if (!ParseArguments(argc, argv, &listenPath)) {
        if (g_socketFile && g_command) fprintf(stderr, "%s: --socket-file and --exec exclude each other\n", kProgram);
        Usage();
        return 2;
    }
    RaiseDescriptorLimit();
    if (!InstallStopPipe()) return 1;

    CygwinSocketAddress address;
    CString message;
    bool stopped = false;
    if (!g_command && !AwaitSocketFile(&address, message, &stopped)) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return 1;
    }
    WipeMemory(address.secret, sizeof address.secret);
    if (stopped) return 0;

    UnixSocketIdentity made;
    UniqueFd listener(ListenOnUnixPath(listenPath, message, &made));
    if (!listener) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return 1;
    }
    if (g_command) printf("%s: ready on %s for the command \"%s\"\n", kProgram, listenPath, g_command);
    else printf("%s: ready on %s for 127.0.0.1:%u\n", kProgram, listenPath, unsigned(address.port));
    fflush(stdout);

    const int status = AcceptUntilStopped(listener.Get());
    listener.Reset();
    RemoveUnixSocket(listenPath, made);
    EndRunningCommands();
    return status;
}
