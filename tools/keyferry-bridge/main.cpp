// keyferry-bridge --socket-file PATH --listen UNIXPATH
//
// Lets OpenSSH on Linux (or in WSL) use the agent of the KeePass plug-in
// through its Cygwin/MSYS socket emulation. Listens on a Unix socket (mode
// 0600); for each OpenSSH client it reads the socket file afresh (so an
// agent restarted with a new port and secret is found), connects to
// 127.0.0.1:PORT, presents the secret, swaps credentials (our pid, uid and
// gid) and then relays bytes both ways until either side closes. Runs until
// SIGINT or SIGTERM, then removes its socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "byte_order.h"
#include "constant_time.h"
#include "cygwin_socket_file.h"
#include "memory.h"
#include "unix_listener.h"

namespace {

const char kProgram[] = "keyferry-bridge";
constexpr int kMaxClients = 256;
constexpr int kHandshakeTimeoutMs = 30000;

int g_stopPipe[2] = {-1, -1};
const char* g_socketFile = nullptr;
std::atomic<int> g_clients{0};

void OnStopSignal(int) {
    char byte = 1;
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
}

// Waits up to timeoutMs for fd to become ready for events; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

bool SendAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Exactly length bytes, each wait bounded by the handshake time-out.
bool ReceiveExactly(int fd, unsigned char* data, size_t length) {
    while (length > 0) {
        if (!WaitFor(fd, POLLIN, kHandshakeTimeoutMs)) return false;
        ssize_t n = recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// A connection to the agent with the handshake done, or -1 (reason on stderr).
int ConnectToAgent() {
    CygwinSocketAddress address;
    CString message;
    if (!ReadCygwinSocketFile(g_socketFile, &address, message)) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create a socket: %s\n", kProgram, strerror(errno));
        WipeMemory(address.secret, sizeof address.secret);
        return -1;
    }
    struct sockaddr_in agent;
    memset(&agent, 0, sizeof agent);
    agent.sin_family = AF_INET;
    agent.sin_port = htons(address.port);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&agent), sizeof agent) != 0) {
        fprintf(stderr, "%s: cannot connect to 127.0.0.1:%u (from %s): %s\n", kProgram, unsigned(address.port),
                g_socketFile, strerror(errno));
    } else {
        // The agent reads each step in one receive: each goes in one send.
        unsigned char echo[kCygwinSecretBytes];
        unsigned char credentials[12];
        StoreLittleEndian32(credentials, uint32_t(getpid()));
        StoreLittleEndian32(credentials + 4, uint32_t(getuid()));
        StoreLittleEndian32(credentials + 8, uint32_t(getgid()));
        unsigned char answer[12];
        if (!SendAll(fd, address.secret, sizeof address.secret) || !ReceiveExactly(fd, echo, sizeof echo) ||
            !ConstantTimeEqual(echo, address.secret, sizeof echo)) {
            fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not accept the secret of %s\n", kProgram,
                    unsigned(address.port), g_socketFile);
        } else if (!SendAll(fd, credentials, sizeof credentials) || !ReceiveExactly(fd, answer, sizeof answer) ||
                   memcmp(answer + 4, credentials + 4, 8) != 0) {
            fprintf(stderr, "%s: the agent at 127.0.0.1:%u did not complete the credentials exchange\n", kProgram,
                    unsigned(address.port));
        } else {
            ok = true;
        }
        WipeMemory(echo, sizeof echo);
    }
    WipeMemory(address.secret, sizeof address.secret);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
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

void* ServeClient(void* argument) {
    int client = int(reinterpret_cast<intptr_t>(argument));
    int agent = ConnectToAgent();
    if (agent >= 0) {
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
        close(agent);
    }
    close(client);
    --g_clients;
    return nullptr;
}

void Usage() { fprintf(stderr, "usage: %s --socket-file PATH --listen UNIXPATH\n", kProgram); }

// --socket-file (into g_socketFile) and --listen, both needed; false for
// anything else.
bool ParseArguments(int argc, char** argv, const char** listenPath) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--socket-file") == 0 && i + 1 < argc) {
            g_socketFile = argv[++i];
        } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            *listenPath = argv[++i];
        } else {
            return false;
        }
    }
    return g_socketFile && *listenPath;
}

// SIGINT and SIGTERM write to the stop pipe, which ends the accept loop; a
// client that goes away does not kill the bridge.
bool InstallStopPipe() {
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "%s: cannot create the stop pipe: %s\n", kProgram, strerror(errno));
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Serves each trusted client on a thread of its own (at most kMaxClients
// at once) until the stop pipe has something; the exit status.
int AcceptUntilStopped(int listener) {
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    int status = 0;
    for (;;) {
        struct pollfd fds[2] = {{g_stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "%s: poll failed: %s\n", kProgram, strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents != 0) break;
        if (!(fds[1].revents & POLLIN)) continue;
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (g_clients.load() >= kMaxClients || !PeerIsTrusted(client)) {
            close(client);
            continue;
        }
        ++g_clients;
        pthread_t thread;
        if (pthread_create(&thread, &detached, ServeClient, reinterpret_cast<void*>(intptr_t(client))) != 0) {
            --g_clients;
            close(client);
        }
    }
    pthread_attr_destroy(&detached);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const char* listenPath = nullptr;
    if (!ParseArguments(argc, argv, &listenPath)) {
        Usage();
        return 2;
    }

    CygwinSocketAddress address;
    CString message;
    if (!ReadCygwinSocketFile(g_socketFile, &address, message)) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return 1;
    }
    WipeMemory(address.secret, sizeof address.secret);

    if (!InstallStopPipe()) return 1;

    UnixSocketIdentity made;
    int listener = ListenOnUnixPath(listenPath, message, &made);
    if (listener < 0) {
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return 1;
    }
    printf("%s: ready on %s for 127.0.0.1:%u\n", kProgram, listenPath, unsigned(address.port));
    fflush(stdout);

    const int status = AcceptUntilStopped(listener);
    close(listener);
    RemoveUnixSocket(listenPath, made);
    return status;
}
