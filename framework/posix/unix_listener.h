// A listening Unix-domain socket for agent clients: made with mode 0600,
// replacing only a stale socket nobody listens on, and removed only while it
// is still the one made here.
#ifndef KEYFERRY_FRAMEWORK_POSIX_UNIX_LISTENER_H
#define KEYFERRY_FRAMEWORK_POSIX_UNIX_LISTENER_H

#include <sys/types.h>

#include "framework/base/cstring.h"

// Which file a listener made, so that a socket put there by someone else
// later is not removed.
struct UnixSocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// A non-blocking, close-on-exec socket listening at path, or -1 with the
// reason in message and nothing left behind. A path that exists is replaced
// only when it is a socket nobody accepts on; anything else (a live agent, a
// file, a directory) refuses.
int ListenOnUnixPath(const char* path, CString& message, UnixSocketIdentity* made);

// Removes path if it is still the socket made (made as ListenOnUnixPath gave it).
void RemoveUnixSocket(const char* path, const UnixSocketIdentity& made);

// Only our own user (and root, who could read our memory anyway) may talk to
// an agent, whatever the socket's mode: true for such a peer of fd.
bool PeerIsTrusted(int fd);

#endif
