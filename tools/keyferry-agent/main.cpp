// keyferry-agent --socket PATH [--key FILE[:PASSPHRASE_FILE]]...
//
// Loads PuTTY and SSH-1 key files into the agent core and serves the agent
// protocol on a Unix socket until SIGINT or SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_core.h"
#include "agent_socket_server.h"
#include "memory.h"

namespace {

const char kProgram[] = "keyferry-agent";

// Key files and passphrases are small; anything bigger is not one of ours.
constexpr off_t kMaxFileBytes = 16L * 1024 * 1024;

CAgentSocketServer* g_server = nullptr;

void OnStopSignal(int) {
    if (g_server) g_server->Stop();  // a write to a pipe: safe here
}

int AnswerWithCore(void*, unsigned char* buffer, int capacity) {
    return GetAgentCore()->AnswerRequest(buffer, capacity);
}

// Reads a whole file into a new block (FreeMemory; wipe it first when it
// holds a secret), with a zero byte after the content. Null with errno set on
// failure. Straight read(2) calls into the block: no stdio buffer is left
// holding a copy of a key file or a passphrase.
unsigned char* ReadWholeFile(const char* path, int* length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;  // its size is not known in advance
    } else if (info.st_size > kMaxFileBytes) {
        error = EFBIG;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return nullptr;
    }
    const size_t size = size_t(info.st_size);
    unsigned char* data = AllocArrayOf<unsigned char>(uint32_t(size) + 1);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    if (got != size) {
        WipeMemory(data, size + 1);
        FreeMemory(data);
        errno = EIO;
        return nullptr;
    }
    data[size] = 0;
    *length = int(size);
    return data;
}

// One --key argument: FILE or FILE:PASSPHRASE_FILE (split at the last ':').
// Reports failures on stderr and goes on; true when the key was added.
bool LoadKey(const char* argument) {
    CString spec(argument);
    CString keyPath = spec;
    CString passPath;
    int colon = spec.ReverseFind(':');
    if (colon >= 0) {
        keyPath = spec.Left(colon);
        passPath = spec.Mid(colon + 1);
    }

    char* passphrase = nullptr;
    int passLength = 0;
    if (!passPath.IsEmpty()) {
        passphrase = reinterpret_cast<char*>(ReadWholeFile(passPath, &passLength));
        if (!passphrase) {
            fprintf(stderr, "%s: %s: cannot read passphrase file: %s\n", kProgram, passPath.GetString(), strerror(errno));
            return false;
        }
        // The passphrase is the file's text without its line end.
        if (passLength > 0 && passphrase[passLength - 1] == '\n') passphrase[--passLength] = 0;
        if (passLength > 0 && passphrase[passLength - 1] == '\r') passphrase[--passLength] = 0;
    }

    bool added = false;
    int keyLength = 0;
    unsigned char* keyData = ReadWholeFile(keyPath, &keyLength);
    if (!keyData) {
        fprintf(stderr, "%s: %s: cannot read key file: %s\n", kProgram, keyPath.GetString(), strerror(errno));
    } else {
        CString message;
        added = GetAgentCore()->AddKeyFile(keyData, keyLength, passphrase ? passphrase : "", message) != 0;
        if (!added) fprintf(stderr, "%s: %s: %s\n", kProgram, keyPath.GetString(), message.GetString());
        WipeMemory(keyData, size_t(keyLength) + 1);
        FreeMemory(keyData);
    }
    if (passphrase) {
        WipeMemory(passphrase, size_t(passLength) + 1);
        FreeMemory(passphrase);
    }
    return added;
}

void Usage() {
    fprintf(stderr, "usage: %s --socket PATH [--key FILE[:PASSPHRASE_FILE]]...\n", kProgram);
}

}  // namespace

int main(int argc, char** argv) {
    const char* socketPath = nullptr;
    CStringArray keys;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            keys.Add(argv[++i]);
        } else {
            Usage();
            return 2;
        }
    }
    if (!socketPath) {
        Usage();
        return 2;
    }

    int loaded = 0;
    for (int i = 0; i < keys.GetSize(); ++i) loaded += LoadKey(keys[i]) ? 1 : 0;

    // Handlers first: a signal that comes before Run still stops it, and
    // the socket is removed.
    CAgentSocketServer server(AnswerWithCore, nullptr);
    g_server = &server;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CString message;
    if (!server.Listen(socketPath, message)) {
        g_server = nullptr;
        fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
        return 1;
    }

    printf("%s: ready on %s with %d of %d keys\n", kProgram, socketPath, loaded, keys.GetSize());
    fflush(stdout);

    int ok = server.Run(message);
    if (!ok) fprintf(stderr, "%s: %s\n", kProgram, message.GetString());
    g_server = nullptr;
    server.Close();
    return ok ? 0 : 1;
}
