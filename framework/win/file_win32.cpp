#include "framework/win/file.h"

BOOL CFile::Open(const char* path, unsigned flags) {
    m_file.Reset();
    DWORD access = GENERIC_READ;
    if (flags & modeWrite) access = GENERIC_WRITE;
    if (flags & modeReadWrite) access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = (flags & shareDenyNone) ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : 0;
    DWORD disposition = (flags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
    if (flags & modeCreate) {
        // Windows refuses to replace a hidden or system file with a normal
        // one; checked here too, since not every CreateFileA does (Wine).
        DWORD existing = GetFileAttributesA(path);
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            m_error = WinError{ERROR_ACCESS_DENIED};
            return FALSE;
        }
    }
    HANDLE h = CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_error = WinError::Last();
        return FALSE;
    }
    m_file.Reset(h);
    m_error = WinError{};
    return TRUE;
}

BOOL CFile::Write(const void* data, unsigned count) {
    DWORD written = 0;
    if (!m_file || !WriteFile(m_file.Get(), data, count, &written, nullptr)) {
        m_error = m_file ? WinError::Last() : WinError{ERROR_INVALID_HANDLE};
        return FALSE;
    }
    if (written != count) {
        m_error = WinError{ERROR_WRITE_FAULT};
        return FALSE;
    }
    return TRUE;
}

int CFile::Read(void* data, unsigned count) {
    DWORD read = 0;
    if (!m_file || !ReadFile(m_file.Get(), data, count, &read, nullptr)) {
        m_error = m_file ? WinError::Last() : WinError{ERROR_INVALID_HANDLE};
        return -1;
    }
    return static_cast<int>(read);
}
