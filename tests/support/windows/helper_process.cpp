/*
 * Runs a helper program with pipes as its standard input and output. Start launches it and blocks
 * until its output contains "ready". The input pipe is then held open, because closing it is how
 * Stop asks the helper to end.
 */
#include "tests/support/windows/helper_process.h"

#include <cstring>

std::string ProgramBesideThis(const char* fileName) {
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, length);
    size_t slash = self.find_last_of("\\/");
    // Without a separator, npos + 1 wraps to 0 and the result is the bare file name.
    return self.substr(0, slash + 1) + fileName;
}

bool HelperProcess::Start(const std::string& path, const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &inputWrite, &inherit, 0)) return false;
    if (!CreatePipe(&outputRead, &outputWrite, &inherit, 0)) {
        CloseHandle(inputRead);
        CloseHandle(inputWrite);
        return false;
    }
    // The child must not inherit this side's ends: with its own copy of the input's write end, it
    // would not see end of input when Stop closes ours.
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    KernelHandle childInput(inputRead), childOutput(outputWrite), output(outputRead);
    m_input.Reset(inputWrite);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.Get();
    startup.hStdOutput = childOutput.Get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string commandLine = "\"" + path + "\" " + arguments;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return false;
    CloseHandle(info.hThread);
    m_process.Reset(info.hProcess);
    m_processId = info.dwProcessId;
    childInput.Reset();
    // While this process holds a write end, ReadFile cannot report the end of output, and a helper
    // that died early would block the loop below.
    childOutput.Reset();

    // "ready\r\n" or "ready\n"; a pipe read blocks, so the child's end of
    // output (it failed) also ends the wait.
    std::string seen;
    char c;
    DWORD got = 0;
    while (seen.find("ready") == std::string::npos && seen.size() < 4096) {
        if (!ReadFile(output.Get(), &c, 1, &got, nullptr) || got == 0) break;
        seen += c;
    }
    if (seen.find("ready") == std::string::npos) {
        Stop();
        return false;
    }
    return true;
}

void HelperProcess::Stop() {
    // Comes before the wait, since a helper reading until end of input would otherwise use up the
    // whole timeout.
    m_input.Reset();
    if (m_process) {
        if (WaitForSingleObject(m_process.Get(), 30000) != WAIT_OBJECT_0) TerminateProcess(m_process.Get(), 1);
        m_process.Reset();
    }
    m_processId = 0;
}
