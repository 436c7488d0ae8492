#include "tools/keyferry-bridge/send_all.h"

#include <errno.h>
#include <sys/socket.h>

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
