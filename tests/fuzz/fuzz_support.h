// Helpers shared by the libFuzzer targets.
#ifndef KEYFERRY_TESTS_FUZZ_FUZZ_SUPPORT_H
#define KEYFERRY_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A property that must hold for every input; a violation is a finding.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// The bytes in a heap block of exactly their size, so the sanitizers see
// every read beyond them. Freed with std::free.
inline unsigned char* ExactCopy(const uint8_t* data, size_t size) {
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(block, data, size);
    return block;
}

// Inputs of the key-file targets: one byte n, n passphrase bytes (cut at the
// first zero byte, like any C text), then the file. Sets *passphrase to a
// new zero-terminated heap copy and *file/*fileSize to an exact heap copy of
// the rest.
inline void SplitPassphraseAndFile(const uint8_t* data, size_t size, char** passphrase, unsigned char** file,
                                   size_t* fileSize) {
    size_t n = size ? data[0] : 0;
    if (n > size - (size ? 1 : 0)) n = size ? size - 1 : 0;
    *passphrase = static_cast<char*>(std::malloc(n + 1));
    if (n) std::memcpy(*passphrase, data + 1, n);
    (*passphrase)[n] = '\0';
    const size_t start = size ? 1 + n : 0;
    *fileSize = size - start;
    *file = ExactCopy(data + start, *fileSize);
}

#endif
