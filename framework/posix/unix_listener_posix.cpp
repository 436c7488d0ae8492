#include "framework/posix/unix_listener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

CString ErrnoText(const char* what, const char* path) {
    CString text;
    text.Format("%s %s: %s", what, path, strerror(errno));
    return text;
}

// The path as a Unix socket address; false when it is empty or too long.
bool MakeAddress(const char* path, struct sockaddr_un* address, CString& message) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    size_t pathLength = strlen(path);
    if (pathLength == 0 || pathLength >= sizeof address->sun_path) {
        message.Format("socket path is empty or longer than %d bytes: %s", int(sizeof address->sun_path) - 1,
                       path);
        return false;
    }
    memcpy(address->sun_path, path, pathLength);
    return true;
}

// Makes room for the new socket: nothing at path, or a socket nobody
// accepts on (left over from an agent that died), which is removed. False
// for anything else there, a live agent included.
bool ClearStaleSocket(const char* path, const struct sockaddr_un& address, CString& message) {
    struct stat existing;
    if (lstat(path, &existing) != 0) {
        if (errno == ENOENT) return true;
        message = ErrnoText("cannot examine", path);
        return false;
    }
    if (!S_ISSOCK(existing.st_mode)) {
        message.Format("%s exists and is not a socket", path);
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        message = ErrnoText("cannot probe", path);
        return false;
    }
    int connected = connect(probe, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    int probeError = errno;
    close(probe);
    if (connected == 0) {
        message.Format("an agent already listens on %s", path);
        return false;
    }
    if (probeError != ECONNREFUSED) {
        errno = probeError;
        message = ErrnoText("cannot probe", path);
        return false;
    }
    if (unlink(path) != 0) {
        message = ErrnoText("cannot remove the stale socket", path);
        return false;
    }
    return true;
}

// A new non-blocking socket bound to the address, its file mode 0600 from
// the start (no moment where others could connect), and listening; the
// socket file's identity in *made. -1 on failure, nothing left behind.
int BindAndListen(const char* path, const struct sockaddr_un& address, CString& message, UnixSocketIdentity* made) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        message = ErrnoText("cannot create a socket for", path);
        return -1;
    }
    mode_t oldMask = umask(0177);
    int bound = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    int bindError = errno;
    umask(oldMask);
    if (bound != 0) {
        close(fd);
        errno = bindError;
        message = ErrnoText("cannot bind", path);
        return -1;
    }
    struct stat info;
    if (chmod(path, 0600) != 0 || stat(path, &info) != 0 || listen(fd, SOMAXCONN) != 0) {
        message = ErrnoText("cannot listen on", path);
        close(fd);
        unlink(path);
        return -1;
    }
    made->device = info.st_dev;
    made->inode = info.st_ino;
    return fd;
}

}  // namespace

int ListenOnUnixPath(const char* path, CString& message, UnixSocketIdentity* made) {
    struct sockaddr_un address;
    if (!MakeAddress(path, &address, message)) return -1;
    if (!ClearStaleSocket(path, address, message)) return -1;
    return BindAndListen(path, address, message, made);
}

void RemoveUnixSocket(const char* path, const UnixSocketIdentity& made) {
    struct stat current;
    if (lstat(path, &current) == 0 && S_ISSOCK(current.st_mode) && current.st_dev == made.device &&
        current.st_ino == made.inode) {
        unlink(path);
    }
}

bool PeerIsTrusted(int fd) {
    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    return cred.uid == getuid() || cred.uid == 0;
}
