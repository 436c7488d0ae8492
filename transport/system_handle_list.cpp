/*
 * Reads the system-wide handle table and picks out the section handles. Fill takes a snapshot with
 * SystemHandleTable, then FillFrom walks it entry by entry and asks ObjectTypeNames for each type
 * name. The caller's HolderProcesses is passed down through the walk. Entries are copies of a
 * moment: a handle may be closed by the time it is used.
 */
#include "transport/system_handle_list.h"

#include <cstring>

#include "transport/native_layer.h"

namespace {

constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kFirstBlockSize = 8192;
constexpr ULONG kBlockSlack = 256;

unsigned char* CommitBlock(ULONG size) {
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

}  // namespace

SystemHandleTable::~SystemHandleTable() { Release(); }

void SystemHandleTable::Release() {
    if (m_block) VirtualFree(m_block, 0, MEM_RELEASE);
    m_block = nullptr;
    m_count = 0;
}

bool SystemHandleTable::Query() {
    Release();
    const NativeLayer& layer = GetNativeLayer();
    if (!layer.complete) return false;
    ULONG size = kFirstBlockSize;
    m_block = CommitBlock(size);
    if (!m_block) return false;
    ULONG needed = 0;
    if (layer.querySystemInformation(kSystemHandleInformation, m_block, size, &needed) < 0) {
        // The upper bound keeps needed + 256 within 0x7fffffff, so the sum cannot wrap to a small
        // block.
        if (needed == 0 || needed > 0x7fffffff - kBlockSlack) {
            Release();
            return false;
        }
        VirtualFree(m_block, 0, MEM_RELEASE);
        // Handles may be opened between the two calls; 256 spare bytes hold 16 more entries. If
        // the table grows beyond that, the second query fails and there is no third.
        size = needed + kBlockSlack;
        m_block = CommitBlock(size);
        if (!m_block) return false;
    }
    ULONG returned = 0;
    if (layer.querySystemInformation(kSystemHandleInformation, m_block, size, &returned) < 0) {
        Release();
        return false;
    }
    // Without a believable length the whole block counts as returned; the stated count still
    // limits the entries.
    if (returned == 0 || returned > size) returned = size;
    if (returned < 4) {
        Release();
        return false;
    }
    DWORD stated;
    std::memcpy(&stated, m_block, sizeof stated);
    // The count takes the first 4 bytes and an entry 16: 8192 bytes returned hold (8192 - 4) / 16
    // = 511 whole entries, so a stated 600 becomes 511.
    DWORD fits = (returned - 4) / sizeof(SystemHandleEntry);
    m_count = stated < fits ? stated : fits;
    return true;
}

SystemHandleEntry SystemHandleTable::Entry(DWORD i) const {
    SystemHandleEntry entry;
    std::memcpy(&entry, m_block + 4 + static_cast<size_t>(i) * sizeof entry, sizeof entry);
    return entry;
}

bool ObjectTypeNames::Lookup(const SystemHandleEntry& entry, HolderProcesses& holders, CString& name) {
    // Reading the entry's type on its own needs its holder: without it the
    // entry has no type, as it would have read alone.
    if (entry.processId != GetCurrentProcessId() && !holders.Get(entry.processId)) return false;
    if (m_known[entry.objectType]) {
        name = m_names[entry.objectType];
        return true;
    }
    ++m_reads;
    UsableHandle usable;
    CString read;
    if (!usable.Open(holders, entry.processId, entry.handle) || !QueryObjectTypeName(usable.Get(), read))
        return false;
    // Set only after a successful reading, so a failed one is tried again with the next entry of
    // the same type number.
    m_known[entry.objectType] = true;
    m_names[entry.objectType] = read;
    name = read;
    return true;
}

bool CSystemHandleList::Fill(HolderProcesses& holders) {
    // Cleared before the query, so that a failed one doesn't leave the entries of an earlier fill.
    m_entries.clear();
    SystemHandleTable table;
    if (!table.Query()) return false;
    ObjectTypeNames types;
    FillFrom(table, holders, types);
    return true;
}

void CSystemHandleList::FillFrom(const SystemHandleTable& table, HolderProcesses& holders, ObjectTypeNames& types) {
    m_entries.clear();
    const bool beforeVersion5 = GetNativeLayer().majorVersion < 5;
    for (DWORD i = 0; i < table.Count(); ++i) {
        SystemHandleEntry entry = table.Entry(i);
        if (beforeVersion5 && entry.processId == 2 && entry.objectType == 16 && entry.flags == 0) continue;
        CString type;
        if (types.Lookup(entry, holders, type) && type == "Section") m_entries.push_back(entry);
    }
}
