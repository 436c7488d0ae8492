// A blocking client of a Unix socket for the tests of keyferry-agent's
// server, with a generous receive bound, so that a broken server fails the
// test instead of hanging it.
#ifndef KEYFERRY_TESTS_TOOLS_UNIX_TEST_CLIENT_H
#define KEYFERRY_TESTS_TOOLS_UNIX_TEST_CLIENT_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/wire_bytes.h"

// A connected descriptor (close-on-exec), or -1.
inline int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    struct timeval bound = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

// Sends every byte (a failed send fails the test).
inline void SendAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << strerror(errno);
        done += size_t(n);
    }
}

#endif
