#include "framework/win/win_error.h"

#include "framework/win/win32.h"

CString WinError::Text() const {
    char buffer[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             sizeof buffer, nullptr);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) buffer[--n] = 0;
    if (n == 0) {
        CString text;
        text.Format("error %lu", code);
        return text;
    }
    return CString(buffer);
}

WinError WinError::Last() {
    DWORD code = GetLastError();
    return WinError{code ? code : static_cast<unsigned long>(ERROR_GEN_FAILURE)};
}
