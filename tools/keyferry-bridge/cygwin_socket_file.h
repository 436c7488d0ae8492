// Reading a Cygwin/MSYS agent socket file: "!<socket >PORT s W0-W1-W2-W3"
// and a zero byte, PORT in decimal, each Wk eight hexadecimal digits (upper
// case as Cygwin writes them, lower case as older versions of the plug-in
// did): the secret's bytes 4k..4k+3 as a little-endian 32-bit number.
#ifndef KEYFERRY_TOOLS_CYGWIN_SOCKET_FILE_H
#define KEYFERRY_TOOLS_CYGWIN_SOCKET_FILE_H

#include <cstddef>
#include <cstdint>

#include "framework/base/cstring.h"

constexpr int kCygwinSecretBytes = 16;

struct CygwinSocketAddress {
    uint16_t port = 0;
    unsigned char secret[kCygwinSecretBytes] = {};
};

// Parses the file's bytes (length of them; the terminating zero byte may be
// there or not, nothing may follow it). True on success; otherwise false
// with the reason in message and address unchanged.
bool ParseCygwinSocketFile(const unsigned char* data, size_t length, CygwinSocketAddress* address,
                           CString& message);

// Why a socket file could not be read.
enum class CygwinSocketFileFailure { kNone, kMissing, kEmpty, kOther };

// Reads and parses the file at path. False with a message naming the file
// when it is missing, unreadable, empty or malformed, and (when failure is
// given) which of these it was.
bool ReadCygwinSocketFile(const char* path, CygwinSocketAddress* address, CString& message,
                          CygwinSocketFileFailure* failure = nullptr);

#endif
