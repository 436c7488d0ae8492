#include "transport/handle_object_info.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/base/memory.h"
#include "transport/native_layer.h"

namespace {

constexpr ULONG kObjectNameInformation = 1;
constexpr ULONG kObjectTypeInformation = 2;
constexpr ULONG kPresumedRecordSize = 8192;
// Where the type name's text starts in a type information record.
constexpr ULONG kTypeNameOffset = 96;

// One object information record, in a zero-filled block of its own.
class ObjectRecord {
public:
    ~ObjectRecord() { FreeMemory(m_data); }

    // Asks for the size (presumedSize when the system gives none), then
    // queries the record. False when the query fails.
    bool Query(HANDLE handle, ULONG informationClass) {
        const NativeLayer& layer = GetNativeLayer();
        if (!layer.complete) return false;
        ULONG size = 0;
        layer.queryObject(handle, informationClass, nullptr, 0, &size);
        if (size == 0 || size > 0x100000) size = kPresumedRecordSize;
        m_data = static_cast<unsigned char*>(AllocArray(size, 1));
        std::memset(m_data, 0, size);
        ULONG returned = 0;
        if (layer.queryObject(handle, informationClass, m_data, size, &returned) < 0) return false;
        m_size = (returned == 0 || returned > size) ? size : returned;
        return true;
    }
    const unsigned char* Data() const { return m_data; }
    ULONG Size() const { return m_size; }

private:
    unsigned char* m_data = nullptr;
    ULONG m_size = 0;
};

// UTF-16 code units from text onwards, up to a zero unit, maxUnits units or
// the end of the record, each cut to its low 8 bits; the 8-bit text ends at
// its first zero byte.
CString NarrowText(const ObjectRecord& record, ULONG offset, ULONG maxUnits) {
    std::string text;
    const unsigned char* data = record.Data();
    for (ULONG at = offset, units = 0; units < maxUnits && at < record.Size() && record.Size() - at >= 2;
         at += 2, ++units) {
        uint16_t unit = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        if (unit == 0) break;
        text += static_cast<char>(unit & 0xFF);
    }
    return CString(text.c_str());
}

}  // namespace

HANDLE HolderProcesses::Get(DWORD processId) {
    auto found = m_processes.find(processId);
    if (found == m_processes.end())
        found = m_processes.emplace(processId, KernelHandle(OpenProcess(PROCESS_DUP_HANDLE, FALSE, processId))).first;
    return found->second.Get();
}

bool UsableHandle::Open(HolderProcesses& holders, DWORD processId, USHORT handle) {
    HANDLE value = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    if (processId == GetCurrentProcessId()) {
        m_handle = value;
        return true;
    }
    HANDLE holder = holders.Get(processId);
    if (!holder) return false;
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(holder, value, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    m_duplicate.Reset(duplicate);
    m_handle = duplicate;
    return true;
}

bool QueryObjectTypeName(HANDLE handle, CString& name) {
    ObjectRecord record;
    if (!record.Query(handle, kObjectTypeInformation)) return false;
    if (record.Size() < kTypeNameOffset) return false;
    name = NarrowText(record, kTypeNameOffset, record.Size() / 2);
    return true;
}

bool QueryObjectName(HANDLE handle, CString& name) {
    ObjectRecord record;
    if (!record.Query(handle, kObjectNameInformation)) return false;
    // A counted UTF-16 string: uint16 length in bytes, uint16 capacity, the
    // address of its text.
    if (record.Size() < 4 + sizeof(void*)) return false;
    const unsigned char* data = record.Data();
    uint16_t length = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint16_t capacity = static_cast<uint16_t>(data[2] | (data[3] << 8));
    if (length == 0 && capacity == 0) {
        name = "";
        return true;
    }
    uintptr_t text = 0;
    std::memcpy(&text, data + 4, sizeof text);
    uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    if (text < begin || text - begin >= record.Size()) return false;
    name = NarrowText(record, static_cast<ULONG>(text - begin), length / 2);
    return true;
}

BOOL GetHandleTypeName(USHORT handle, DWORD processId, CString& name) {
    HolderProcesses holders;
    UsableHandle usable;
    return usable.Open(holders, processId, handle) && QueryObjectTypeName(usable.Get(), name);
}

BOOL GetHandleObjectName(USHORT handle, DWORD processId, CString& name) {
    HolderProcesses holders;
    UsableHandle usable;
    return usable.Open(holders, processId, handle) && QueryObjectName(usable.Get(), name);
}
