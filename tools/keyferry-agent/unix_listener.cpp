/*
 * Opens a listening Unix socket at a path, vets the processes that connect to it, and removes the
 * socket file at the end. ListenOnUnixPath clears away a dead socket first and records the device
 * and inode of the file it creates. RemoveUnixSocket needs that record to tell its own file from a
 * later one at the same path.
 */
#include "unix_listener.h"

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

}  // namespace

int ListenOnUnixPath(const char* path, CString& message, UnixSocketIdentity* made) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t pathLength = strlen(path);
    // The path must leave room for a terminating zero, which the memset above has already put
    // there.
    if (pathLength == 0 || pathLength >= sizeof address.sun_path) {
        message.Format("socket path is empty or longer than %d bytes: %s",
                       int(sizeof address.sun_path) - 1, path);
        return -1;
    }
    memcpy(address.sun_path, path, pathLength);

    struct stat existing;
    // lstat does not follow links, so a symbolic link is refused even when it points to a socket.
    if (lstat(path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            message.Format("%s exists and is not a socket", path);
            return -1;
        }
        // A socket nobody accepts on is left over from an agent that died.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            message = ErrnoText("cannot probe", path);
            return -1;
        }
        int connected = connect(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        int probeError = errno;
        close(probe);
        if (connected == 0) {
            message.Format("an agent already listens on %s", path);
            return -1;
        }
        // Only a refused connection shows that nobody listens. Any other error, such as EACCES,
        // proves nothing, so the file stays.
        if (probeError != ECONNREFUSED) {
            errno = probeError;
            message = ErrnoText("cannot probe", path);
            return -1;
        }
        if (unlink(path) != 0) {
            message = ErrnoText("cannot remove the stale socket", path);
            return -1;
        }
    } else if (errno != ENOENT) {
        message = ErrnoText("cannot examine", path);
        return -1;
    }

    // Non-blocking, so that a caller can accept until EAGAIN without getting stuck once the queue
    // is empty.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        message = ErrnoText("cannot create a socket for", path);
        return -1;
    }
    // The socket file is born 0600: no moment where others could connect.
    mode_t oldMask = umask(0177);
    int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    int bindError = errno;
    // The mask belongs to the whole process, so it is put back whether or not bind worked.
    umask(oldMask);
    if (bound != 0) {
        close(fd);
        errno = bindError;
        message = ErrnoText("cannot bind", path);
        return -1;
    }
    struct stat info;
    // listen comes last: nobody can connect before the mode and the identity are settled.
    if (chmod(path, 0600) != 0 || stat(path, &info) != 0 || listen(fd, SOMAXCONN) != 0) {
        // The message is built before close and unlink, which may change errno.
        message = ErrnoText("cannot listen on", path);
        close(fd);
        unlink(path);
        return -1;
    }
    made->device = info.st_dev;
    made->inode = info.st_ino;
    return fd;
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
    // The kernel supplies these credentials, not the peer's own data; if they can't be had, the
    // answer is no.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    return cred.uid == getuid() || cred.uid == 0;
}
