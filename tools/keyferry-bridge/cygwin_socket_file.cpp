/*
 * Turns the text of a Cygwin socket file into a port and a 16-byte secret. The reader loads at
 * most a small, bounded file, hands its bytes to the parser and puts the path in front of the
 * parser's reason when that fails. The parser moves one position strictly forward through prefix,
 * port, marker and four words, and fills the caller's address only once everything has matched.
 */
#include "tools/keyferry-bridge/cygwin_socket_file.h"

#include <errno.h>
#include <string.h>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"
#include "framework/posix/whole_file.h"

namespace {
const char kPrefix[] = "!<socket >";
const char kStream[] = " s ";
// A socket file is a few dozen bytes; anything much longer is not one.
constexpr size_t kMaxFileBytes = 256;

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ParseCygwinSocketFile(const unsigned char* data, size_t length, CygwinSocketAddress* address,
                           CString& message) {
    // Only one zero is dropped; a second one counts as a byte after the secret and is refused.
    if (length > 0 && data[length - 1] == 0) --length;  // the terminator
    size_t pos = 0;
    const size_t prefixLength = sizeof kPrefix - 1;
    if (length < prefixLength || memcmp(data, kPrefix, prefixLength) != 0) {
        message = "does not start with \"!<socket >\"";
        return false;
    }
    pos = prefixLength;
    uint32_t port = 0;
    size_t digits = 0;
    // Six digits at most keep port below 1000000, so it cannot overflow; 65536 is still read whole
    // and then refused by the range check, while 000022 passes as 22.
    while (pos < length && data[pos] >= '0' && data[pos] <= '9' && digits < 6) {
        port = port * 10 + uint32_t(data[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || port == 0 || port > 65535) {
        message = "has no valid port number";
        return false;
    }
    const size_t streamLength = sizeof kStream - 1;
    // pos never exceeds length here, so the unsigned subtraction cannot wrap.
    if (length - pos < streamLength || memcmp(data + pos, kStream, streamLength) != 0) {
        message = "is not a stream socket file (\" s \" expected after the port)";
        return false;
    }
    pos += streamLength;
    // Filled in place of *address, which a failure further on must leave unchanged.
    CygwinSocketAddress result;
    result.port = uint16_t(port);
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (pos >= length || data[pos] != '-') {
                message = "has a malformed secret";
                return false;
            }
            ++pos;
        }
        if (length - pos < 8) {
            message = "has a malformed secret";
            return false;
        }
        uint32_t word = 0;
        for (int i = 0; i < 8; ++i) {
            int digit = HexDigit(data[pos + size_t(i)]);
            if (digit < 0) {
                message = "has a malformed secret";
                return false;
            }
            word = (word << 4) | uint32_t(digit);
        }
        pos += 8;
        // The digits 04030201 make the word 0x04030201, stored as the bytes 01 02 03 04.
        StoreLittleEndian32(result.secret + 4 * k, word);
    }
    if (pos != length) {
        message = "has bytes after the secret";
        WipeMemory(result.secret, sizeof result.secret);
        return false;
    }
    *address = result;
    WipeMemory(result.secret, sizeof result.secret);
    return true;
}

bool ReadCygwinSocketFile(const char* path, CygwinSocketAddress* address, CString& message,
                          CygwinSocketFileFailure* failure) {
    CygwinSocketFileFailure unused;
    // Lets the code below set the reason without testing for a null pointer each time.
    if (!failure) failure = &unused;
    *failure = CygwinSocketFileFailure::kOther;
    int length = 0;
    unsigned char* data = ReadWholeFile(path, &length, long(kMaxFileBytes));
    if (!data) {
        if (errno == ENOENT) *failure = CygwinSocketFileFailure::kMissing;
        if (errno == EFBIG) {
            message.Format("socket file %s is too long to be one", path);
        } else {
            message.Format("cannot read socket file %s: %s", path, WholeFileErrorText(errno));
        }
        return false;
    }
    bool ok = false;
    // Told apart from a malformed file because AwaitSocketFile keeps waiting on an empty one that
    // has just appeared.
    if (length == 0) {
        message.Format("socket file %s is empty", path);
        *failure = CygwinSocketFileFailure::kEmpty;
    } else {
        CString why;
        ok = ParseCygwinSocketFile(data, size_t(length), address, why);
        if (!ok) message.Format("socket file %s %s", path, why.GetString());
    }
    if (ok) *failure = CygwinSocketFileFailure::kNone;
    // The buffer holds the secret as text, so it is wiped before it is freed, whether parsing
    // succeeded or not.
    WipeMemory(data, size_t(length) + 1);
    FreeMemory(data);
    return ok;
}
