#include "framework/posix/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/base/memory.h"

unsigned char* ReadWholeFile(const char* path, int* length, long maxBytes) {
    if (maxBytes <= 0 || maxBytes > kMaxWholeFileBytes) maxBytes = kMaxWholeFileBytes;
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (and
    // is then refused); for a regular file it changes nothing.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all (ENXIO): say what it is instead.
        const int error = errno;
        struct stat info;
        errno = stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) ? EINVAL : error;
        return nullptr;
    }
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;  // its size is not known in advance
    } else if (info.st_size > maxBytes) {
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

const char* WholeFileErrorText(int error) { return error == EINVAL ? "not a regular file" : strerror(error); }
