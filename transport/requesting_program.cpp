// Finding the program behind a Windows-channel request: the holder of the
// section named in the request.
#include <cstring>

#include "transport/native_layer.h"
#include "transport/requesting_program.h"
#include "transport/system_handle_list.h"
#include "framework/win/win_handle.h"

BOOL FindRequestingProgram(const char* mappingName, CString& programPath) {
    DWORD processId = 0;
    if (!FindRequestingProcess(mappingName, processId)) return 0;
    return GetProcessProgramPath(processId, programPath);
}

BOOL FindRequestingProcess(const char* mappingName, DWORD& processId) {
    if (!mappingName || !GetNativeLayer().complete) return 0;
    HolderProcesses holders;  // each holder opened once for the whole lookup
    CSystemHandleList sections;
    if (!sections.Fill(holders) || sections.GetCount() == 0) return 0;
    const int nameLength = static_cast<int>(std::strlen(mappingName));
    for (int i = 0; i < sections.GetCount(); ++i) {
        const SystemHandleEntry& entry = sections[i];
        UsableHandle usable;
        if (!usable.Open(holders, entry.processId, entry.handle)) continue;
        // The handle may have been closed (and its value reused) since the
        // table was read: both readings must succeed now.
        CString type, objectName;
        if (!QueryObjectTypeName(usable.Get(), type) || !QueryObjectName(usable.Get(), objectName)) continue;
        CString tail = objectName.GetLength() > nameLength ? objectName.Right(nameLength) : objectName;
        if (std::strcmp(tail, mappingName) != 0) continue;
        if (entry.processId == 0) return 0;
        // The holder must still open: a process that has gone is not named.
        KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.processId));
        if (!process) return 0;
        processId = entry.processId;
        return 1;
    }
    return 0;
}
