#include "cygwin/cygwin_listen_socket.h"

#include <ntsecapi.h>

#include "framework/base/byte_order.h"
#include "cygwin/cygwin_client_socket.h"
#include "framework/win/file.h"
#include "framework/base/memory.h"

namespace {
// The secret comes from the system's cryptographic generator (advapi32's
// RtlGenRandom); true when all bytes were filled.
bool FillSecret(unsigned char* secret, int length) {
    return RtlGenRandom(secret, static_cast<ULONG>(length)) != FALSE;
}

// Word k of the secret: its bytes 4k..4k+3, little-endian.
uint32_t SecretWord(const unsigned char* secret, int k) { return LoadLittleEndian32(secret + 4 * k); }
}  // namespace

CCygwinListenSocket::~CCygwinListenSocket() {
    if (!m_socketFilePath.IsEmpty()) DeleteFileA(m_socketFilePath);
    WipeMemory(m_secret, sizeof m_secret);
}

CString CCygwinListenSocket::FormatSocketFile(uint32_t port, const unsigned char secret[kCygwinSecretLength]) {
    CString text;
    text.Format("!<socket >%lu s %08lX-%08lX-%08lX-%08lX", static_cast<unsigned long>(port),
                static_cast<unsigned long>(SecretWord(secret, 0)), static_cast<unsigned long>(SecretWord(secret, 1)),
                static_cast<unsigned long>(SecretWord(secret, 2)), static_cast<unsigned long>(SecretWord(secret, 3)));
    return text;
}

BOOL CCygwinListenSocket::Start(const char* path) {
    CFile file;
    if (!file.Open(path, CFile::modeCreate | CFile::modeWrite)) return 0;
    SetFileAttributesA(path, FILE_ATTRIBUTE_SYSTEM);
    if (!FillSecret(m_secret, kCygwinSecretLength)) return 0;
    if (!Create(0, SOCK_STREAM, FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE, "127.0.0.1")) return 0;
    UINT port = 0;
    // The system's longest queue: a burst of clients waits there instead of
    // overflowing it while the agent thread is busy.
    if (!Listen(SOMAXCONN) || !GetSockName(m_localAddress, port)) {
        CAsyncSocket::Close();
        return 0;
    }
    m_port = port;
    m_socketFilePath = path;
    CString text = FormatSocketFile(m_port, m_secret);
    // The terminating zero byte belongs to the file.
    if (!file.Write(text.GetString(), static_cast<unsigned>(text.GetLength()) + 1)) {
        CAsyncSocket::Close();
        return 0;
    }
    file.Close();
    return 1;
}

void CCygwinListenSocket::Close() {
    CAsyncSocket::Close();
    if (!m_socketFilePath.IsEmpty()) {
        DeleteFileA(m_socketFilePath);
        // An empty path keeps a repeated Close, or the destructor, from deleting a file created
        // there since.
        m_socketFilePath.Empty();
    }
}

void CCygwinListenSocket::OnAccept(int errorCode) {
    if (errorCode != 0 || !m_channel) return;
    // Every connection that waits, not one per notification: under Wine the
    // next notification comes late, and the queue would fill meanwhile.
    // Accept fails (WSAEWOULDBLOCK) once the queue is empty; a flood without
    // end gives the thread back now and then (each accept asks for a new
    // notification while connections still wait).
    for (int i = 0; i < kCygwinAcceptsPerNotification; ++i) {
        CCygwinClientSocket* connection = new CCygwinClientSocket(this, m_channel);
        if (!Accept(*connection)) {
            delete connection;
            return;
        }
        // Without its limit a connection could stall in the handshake for ever.
        if (!connection->StartSetUpLimit()) delete connection;
    }
}
