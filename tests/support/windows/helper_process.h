// Starting a helper program of the Windows tests (handle_holder.exe) beside
// the running test program, with its standard input and output on pipes.
#ifndef KEYFERRY_TESTS_WINDOWS_HELPER_PROCESS_H
#define KEYFERRY_TESTS_WINDOWS_HELPER_PROCESS_H

#include <string>

#include "framework/win/win32.h"
#include "framework/win/win_handle.h"

// The full path of a program in the directory of the running program.
std::string ProgramBesideThis(const char* fileName);

// A helper process running until Stop (or destruction): its input ends, then
// it is waited for, and killed when it does not end in time.
class HelperProcess {
public:
    HelperProcess() = default;
    ~HelperProcess() { Stop(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts "path arguments" and waits for its "ready" line; false when its
    // output ends without one. Stop waits up to 30 s for the helper to end.
    bool Start(const std::string& path, const std::string& arguments);
    void Stop();
    DWORD ProcessId() const { return m_processId; }

private:
    KernelHandle m_process;
    KernelHandle m_input;
    DWORD m_processId = 0;
};

#endif
