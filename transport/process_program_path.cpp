// The program a process runs and when it started, by its process ID.
#include "transport/requesting_program.h"
#include "framework/win/win_handle.h"

#include <psapi.h>  // after the Windows headers it needs

BOOL GetProcessProgramPath(DWORD processId, CString& programPath) {
    KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) return 0;
    char path[MAX_PATH + 1] = {};  // up to 260 characters and a terminator
    DWORD length = GetModuleFileNameExA(process.Get(), nullptr, path, sizeof path);
    if (length > MAX_PATH) length = MAX_PATH;
    programPath = CString(path, static_cast<int>(length));
    return length != 0;
}

BOOL GetProcessStartTime(DWORD processId, unsigned long long& startTime) {
    if (processId == 0) return 0;
    KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return 0;
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!GetProcessTimes(process.Get(), &created, &exited, &kernel, &user)) return 0;
    startTime = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return 1;
}
