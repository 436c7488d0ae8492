/*
 * Turns the process behind a connected socket into the text a user reads before a key is used. The
 * process number comes from the kernel's socket credentials and the name from /proc. Both then go
 * into the prompt, with strings passing through one filter for control characters. Nothing is kept
 * between calls, and a failed lookup gives 0 or an empty string, which the wording step shows as
 * an unknown program.
 */
#include "tools/keyferry-agent/peer_program.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

CString PrintableText(const char* text) {
    CString out;
    // Null counts as empty text. Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass
    // unchanged; as signed chars they would be negative and become '?'.
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text ? text : ""); *at; ++at) {
        out += (*at < 0x20 || *at == 0x7f) ? '?' : char(*at);
    }
    return out;
}

CString RequesterText(const char* program, pid_t pid) {
    CString text;
    if (pid > 0 && program && *program) {
        text.Format("%s (pid %ld)", PrintableText(program).GetString(), long(pid));
    } else if (pid > 0) {
        text.Format("an unknown program (pid %ld)", long(pid));
    } else {
        text = "an unknown program";
    }
    return text;
}

pid_t PeerProcess(int socket) {
    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return 0;
    return cred.pid > 0 ? cred.pid : 0;
}

CString ProgramNameOfProcess(pid_t pid) {
    if (pid <= 0) return CString();
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/exe", long(pid));
    char target[4096];
    // readlink writes no terminating zero, so one byte is held back for it.
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
        target[length] = 0;
        const char* slash = strrchr(target, '/');
        const char* name = slash ? slash + 1 : target;
        if (*name) return CString(name);
    }
    snprintf(path, sizeof path, "/proc/%ld/comm", long(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CString();
    char comm[64];
    const ssize_t got = read(fd, comm, sizeof comm - 1);
    close(fd);
    if (got <= 0) return CString();
    comm[got] = 0;
    if (char* end = strchr(comm, '\n')) *end = 0;
    return CString(comm);
}

CString ConfirmationPromptText(const char* comment, const char* fingerprint, const char* program, pid_t pid) {
    CString text;
    text.Format("Allow use of key %s?\nKey fingerprint %s\nRequested by %s", PrintableText(comment).GetString(),
                PrintableText(fingerprint).GetString(), RequesterText(program, pid).GetString());
    return text;
}
