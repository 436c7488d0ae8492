// The system's table of open handles (native information class 16) and the
// list of its file-mapping (section) handles.
#ifndef KEYFERRY_TRANSPORT_SYSTEM_HANDLE_LIST_H
#define KEYFERRY_TRANSPORT_SYSTEM_HANDLE_LIST_H

#include <vector>

#include "framework/base/cstring.h"
#include "transport/handle_object_info.h"
#include "framework/win/win32.h"

// One entry of the table, 16 bytes as the system writes it.
struct SystemHandleEntry {
    DWORD processId;     // of the holder
    BYTE objectType;     // the object type number
    BYTE flags;
    USHORT handle;       // the handle value in the holder's process
    DWORD object;        // kernel address of the object
    DWORD grantedAccess;
};
static_assert(sizeof(SystemHandleEntry) == 16, "the system's entry layout");

// The handle table as the system returned it, in a block of its own
// (VirtualAlloc), released with the object.
class SystemHandleTable {
public:
    SystemHandleTable() = default;
    ~SystemHandleTable();
    SystemHandleTable(const SystemHandleTable&) = delete;
    SystemHandleTable& operator=(const SystemHandleTable&) = delete;

    // Queries the table: into 8192 bytes, asking for the size needed; when
    // that is too small, into a block of the size needed plus 256; then
    // once more into the block. False (and no entries) when the native
    // layer is missing or a query fails.
    bool Query();
    // The number of entries that lie inside what the system returned (the
    // count it states, or fewer when its record is shorter).
    DWORD Count() const { return m_count; }
    // Entry i < Count().
    SystemHandleEntry Entry(DWORD i) const;

private:
    void Release();

    unsigned char* m_block = nullptr;
    DWORD m_count = 0;
};

// The object type name of each type number, read once per number for one
// walk of the table (type numbers do not change while the system runs).
class ObjectTypeNames {
public:
    // The type name of entry's object into name: from the number's first
    // successful reading, else read now through a usable handle. False when
    // the holder cannot be opened or the type cannot be read now; an entry
    // whose holder cannot be opened is never named, as reading it alone
    // would fail.
    bool Lookup(const SystemHandleEntry& entry, HolderProcesses& holders, CString& name);
    // How many type readings were made (successful or not).
    int ReadCount() const { return m_reads; }

private:
    bool m_known[256] = {};
    CString m_names[256];
    int m_reads = 0;
};

// The section ("Section") handles of the system, in table order.
class CSystemHandleList {
public:
    // Empties the list and fills it from the table read now. False (empty
    // list) when the native layer is missing or the table cannot be read.
    bool Fill(HolderProcesses& holders);
    // Empties the list and fills it from table: on systems before major
    // version 5 the entries of process 2 whose type and flags read 16 are
    // skipped; an entry joins when its type name is "Section".
    void FillFrom(const SystemHandleTable& table, HolderProcesses& holders, ObjectTypeNames& types);

    int GetCount() const { return static_cast<int>(m_entries.size()); }
    const SystemHandleEntry& operator[](int i) const { return m_entries[static_cast<size_t>(i)]; }

private:
    std::vector<SystemHandleEntry> m_entries;
};

#endif
