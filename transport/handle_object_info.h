// Reading what kind of object a handle of some process refers to, and the
// object's name, through the native layer's object queries.
#ifndef KEYFERRY_TRANSPORT_HANDLE_OBJECT_INFO_H
#define KEYFERRY_TRANSPORT_HANDLE_OBJECT_INFO_H

#include <map>

#include "framework/base/cstring.h"
#include "framework/win/win_handle.h"

// The processes that hold handles, each opened at most once with the right
// to duplicate handles, for one walk of the handle table. The current
// process is not opened: its handles are used directly.
class HolderProcesses {
public:
    // The process to duplicate handles of processId from; null when it
    // cannot be opened (also remembered, so it is tried once).
    HANDLE Get(DWORD processId);
    // How many processes were opened (or tried).
    int OpenedCount() const { return static_cast<int>(m_processes.size()); }

private:
    std::map<DWORD, KernelHandle> m_processes;
};

// A handle of a holder process made usable here: duplicated into the
// current process with the same access (closed with the object), or the
// current process's own handle, used as it is.
class UsableHandle {
public:
    // False when the holder cannot be opened or the handle not duplicated.
    bool Open(HolderProcesses& holders, DWORD processId, USHORT handle);
    HANDLE Get() const { return m_handle; }

private:
    KernelHandle m_duplicate;
    HANDLE m_handle = nullptr;
};

// The type name of the object behind handle (a handle usable in this
// process), such as "Section": NtQueryObject class 2, the UTF-16 text 96
// bytes into the record, each code unit cut to its low 8 bits. False when
// the native layer is missing or the query fails.
bool QueryObjectTypeName(HANDLE handle, CString& name);
// The object's name, such as "\BaseNamedObjects\x": NtQueryObject class 1,
// the counted string at the start of the record, each code unit cut to its
// low 8 bits; empty when the object has none. False when the native layer
// is missing, the query fails or the string does not lie in the record.
bool QueryObjectName(HANDLE handle, CString& name);

// The same for a handle value of process processId, which is opened and
// whose handle is duplicated for this one call (the current process's
// handles are used directly). Nonzero on success; name unchanged otherwise.
BOOL GetHandleTypeName(USHORT handle, DWORD processId, CString& name);
BOOL GetHandleObjectName(USHORT handle, DWORD processId, CString& name);

#endif
