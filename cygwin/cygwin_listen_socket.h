// CCygwinListenSocket: the TCP listener on 127.0.0.1 behind the Cygwin/MSYS
// agent socket emulation, and the socket file that announces it. A member of
// the emulation's channel (cygwin_channel.h); everything runs on the agent thread.
//
// The socket file holds "!<socket >PORT s W0-W1-W2-W3" and one zero byte,
// with the system attribute alone: PORT in decimal, each Wk the secret's
// bytes 4k..4k+3 read as a little-endian 32-bit number in eight upper-case
// hexadecimal digits. Cygwin's OpenSSH reads it to find the port and the
// secret it must present.
#ifndef KEYFERRY_CYGWIN_CYGWIN_LISTEN_SOCKET_H
#define KEYFERRY_CYGWIN_CYGWIN_LISTEN_SOCKET_H

#include <cstdint>

#include "framework/win/async_socket.h"
#include "framework/base/cstring.h"

constexpr int kCygwinSecretLength = 16;
// Connections accepted at most for one accept notification.
constexpr int kCygwinAcceptsPerNotification = 256;

class CCygwinChannel;

class CCygwinListenSocket : public CAsyncSocket {
public:
    CCygwinListenSocket() = default;
    // Deletes the socket file when there is one.
    ~CCygwinListenSocket() override;

    // Writes the socket file at path (replacing an ordinary file; a file with
    // the system or hidden attribute, as a stale socket file has, refuses),
    // makes a fresh secret and listens on 127.0.0.1 on a port the system
    // picks, with the longest queue the system allows. Nonzero on success. On failure nothing listens; a file created
    // before the failure stays at path, empty, with the system attribute.
    BOOL Start(const char* path);
    // Stops listening and deletes the socket file (once). Connections
    // already accepted are not affected.
    void Close() override;

    // Formats the socket file's text for port and secret into text (the
    // terminating zero byte is written to the file too).
    static CString FormatSocketFile(uint32_t port, const unsigned char secret[kCygwinSecretLength]);

    CCygwinChannel* m_channel = nullptr;  // the channel the connections belong to; not owned
    CString m_socketFilePath;         // the file Start wrote; empty until then and after Close
    CString m_localAddress;
    uint32_t m_port = 0;
    unsigned char m_secret[kCygwinSecretLength] = {};

protected:
    // Hands each pending connection to a new CCygwinClientSocket (up to
    // kCygwinAcceptsPerNotification).
    void OnAccept(int errorCode) override;
};

#endif
