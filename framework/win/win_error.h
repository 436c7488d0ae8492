// Win32 failures, turned into values once where a system call fails.
#ifndef KEYFERRY_FRAMEWORK_WIN_WIN_ERROR_H
#define KEYFERRY_FRAMEWORK_WIN_WIN_ERROR_H

#include "framework/base/cstring.h"

// A Win32 error code (GetLastError, WSAGetLastError); 0 means success.
struct WinError {
    unsigned long code = 0;

    bool Failed() const { return code != 0; }
    // The system's text for the code, without the trailing line break;
    // "error N" when the system has none.
    CString Text() const;

    // The calling thread's GetLastError, never 0 (a call that failed
    // without setting it is reported as ERROR_GEN_FAILURE).
    static WinError Last();
};

#endif
