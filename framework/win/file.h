// CFile: a file opened with CreateFileA. Failures are results, with the
// system's error code kept in LastError().
#ifndef KEYFERRY_FRAMEWORK_WIN_FILE_H
#define KEYFERRY_FRAMEWORK_WIN_FILE_H

#include "framework/win/win_error.h"
#include "framework/win/win_handle.h"

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,  // create, or truncate an existing file
    };

    CFile() = default;
    // Closes the file if still open.
    ~CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens path; FALSE on failure (LastError set, no file held). Opening
    // with modeCreate fails on an existing file that has the system or
    // hidden attribute (ERROR_ACCESS_DENIED), as CreateFileA does on Windows.
    BOOL Open(const char* path, unsigned flags);
    // Writes all count bytes; FALSE on failure or a short write.
    BOOL Write(const void* data, unsigned count);
    // Reads up to count bytes; the number read, or -1 on failure.
    int Read(void* data, unsigned count);
    void Close() { m_file.Reset(); }
    bool IsOpen() const { return m_file.IsValid(); }
    WinError LastError() const { return m_error; }

private:
    FileHandle m_file;
    WinError m_error;
};

#endif
