// The services the stand-in host offers to the plug-in.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_app.h"
#include "framework/win/win32.h"
#include <commdlg.h>

namespace {

// Reference counting for the configuration, database and utilities objects. AddRef and Release
// move two counts together: the object's own, which decides its lifetime, and
// HostState::objectReferences, the sum over these objects, which stays above zero while the
// plug-in still holds one.
template <typename Interface>
class CountedObject : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override {
        ++Host().objectReferences;
        return static_cast<ULONG>(++m_references);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // A surplus Release is ignored and leaves both counts as they are.
        if (m_references == 0) return 0;
        --Host().objectReferences;
        long left = --m_references;
        if (left == 0 && m_deleteAtZero) delete this;
        return static_cast<ULONG>(left);
    }

protected:
    // True only for objects made with new; the database and utilities objects are members of the
    // API object and must not be deleted.
    explicit CountedObject(bool deleteAtZero) : m_deleteAtZero(deleteAtZero) {}
    virtual ~CountedObject() = default;
    // Serves QueryInterface for the object's own id and IUnknown; success carries a reference that
    // the caller must release.
    bool Offers(REFIID id, const GUID& own, void** object) {
        if (SameGuid(id, own) || SameGuid(id, IID_IUnknown)) {
            *object = this;
            AddRef();
            return true;
        }
        *object = nullptr;
        return false;
    }

private:
    long m_references = 0;
    bool m_deleteAtZero;
};

// The plug-in's view of Host().config. The objects keep no settings of their own, so they share
// one store; the read-only kind differs just in refusing writes.
class HostConfigObject : public CountedObject<HostConfig> {
public:
    explicit HostConfigObject(bool writable) : CountedObject(true), m_writable(writable) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        return Offers(id, kIidHostConfig, object) ? kResultOk : kResultNoInterface;
    }
    BOOL STDMETHODCALLTYPE ReadString(const char* key, char* buffer) override {
        std::string value;
        if (!key || !buffer || !Host().config.Get(key, &value)) return FALSE;
        // No size is passed, so the caller's buffer must hold kHostConfigTextCapacity bytes; a
        // longer value is cut to leave room for the terminator.
        size_t n = value.size() < kHostConfigTextCapacity - 1 ? value.size() : kHostConfigTextCapacity - 1;
        std::memcpy(buffer, value.data(), n);
        buffer[n] = 0;
        return TRUE;
    }
    BOOL STDMETHODCALLTYPE WriteString(const char* key, const char* text) override {
        if (!m_writable || !key || !text) return FALSE;
        return Host().config.Set(key, text);
    }
    BOOL STDMETHODCALLTYPE ReadFlag(const char* key, BOOL defaultValue) override {
        std::string value;
        // A missing key and an empty value both give the default.
        if (!key || !Host().config.Get(key, &value) || value.empty()) return defaultValue;
        if (_stricmp(value.c_str(), "true") == 0) return 1;
        if (_stricmp(value.c_str(), "false") == 0) return 0;
        char* end = nullptr;
        // Base 0 goes by the prefix: "16" and "0x10" both give 16, "010" gives 8. Trailing text,
        // as in "12x", leaves *end nonzero and gives the default.
        long number = std::strtol(value.c_str(), &end, 0);
        return (end && *end == 0) ? static_cast<BOOL>(number) : defaultValue;
    }
    BOOL STDMETHODCALLTYPE WriteFlag(const char* key, BOOL value) override {
        if (!m_writable || !key) return FALSE;
        return Host().config.Set(key, value ? "1" : "0");
    }

private:
    bool m_writable;
};

class HostDatabaseObject : public CountedObject<HostDatabase> {
public:
    HostDatabaseObject() : CountedObject(false) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        return Offers(id, kIidHostDatabase, object) ? kResultOk : kResultNoInterface;
    }
    // No entries while locked or without a database.
    int STDMETHODCALLTYPE EntryCount() override {
        HostState& host = Host();
        return (host.entries && !host.locked) ? host.entries->Count() : 0;
    }
    HostEntry* STDMETHODCALLTYPE EntryAt(DWORD index) override {
        HostState& host = Host();
        // At takes an int, so an index beyond its range is refused before the cast.
        if (!host.entries || host.locked || index > 0x7fffffff) return nullptr;
        return host.entries->At(static_cast<int>(index));
    }
    void STDMETHODCALLTYPE SealPassword(HostEntry* entry) override {
        // Works while locked too, so an entry unsealed earlier can still be masked again;
        // unsealing needs an unlocked workspace.
        if (Host().entries) Host().entries->Seal(entry);
    }
    void STDMETHODCALLTYPE UnsealPassword(HostEntry* entry) override {
        if (Host().entries && !Host().locked) Host().entries->Unseal(entry);
    }
#define KF_UNUSED(n) \
    HRESULT STDMETHODCALLTYPE Unused##n() override { return kResultNotImplemented; }
    KF_UNUSED(3) KF_UNUSED(4) KF_UNUSED(6) KF_UNUSED(7) KF_UNUSED(8) KF_UNUSED(10) KF_UNUSED(11) KF_UNUSED(12)
    KF_UNUSED(13) KF_UNUSED(14) KF_UNUSED(15) KF_UNUSED(16) KF_UNUSED(17) KF_UNUSED(18) KF_UNUSED(19) KF_UNUSED(20)
    KF_UNUSED(21) KF_UNUSED(22) KF_UNUSED(23) KF_UNUSED(24) KF_UNUSED(25) KF_UNUSED(26) KF_UNUSED(27) KF_UNUSED(28)
    KF_UNUSED(29)
};

class HostUtilitiesObject : public CountedObject<HostUtilities> {
public:
    HostUtilitiesObject() : CountedObject(false) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        return Offers(id, kIidHostUtilities, object) ? kResultOk : kResultNoInterface;
    }
    // A queued answer (control channel) wins; otherwise the system's chooser.
    BOOL STDMETHODCALLTYPE ChooseFile(DWORD, const char* pattern, char* buffer, DWORD capacity) override {
        if (!buffer || capacity == 0) return FALSE;
        HostState& host = Host();
        // The queue holds one answer, used up here even when it is cut to fit: with capacity 4,
        // "a.txt" becomes "a.t".
        if (host.chooserQueued) {
            host.chooserQueued = false;
            size_t n = host.chooserAnswer.size() < capacity - 1 ? host.chooserAnswer.size() : capacity - 1;
            std::memcpy(buffer, host.chooserAnswer.data(), n);
            buffer[n] = 0;
            return TRUE;
        }
        char filter[256] = {};
        const char* p = pattern ? pattern : "*";
        // For "*.csv" this gives "Files (*.csv)", a zero, then "*.csv"; the smaller limit keeps
        // the closing zeros even when a long pattern is cut.
        std::snprintf(filter, sizeof filter - 2, "Files (%s)%c%s", p, 0, p);  // two terminators end the list
        OPENFILENAMEA ofn = {};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = host.mainWindow;
        ofn.lpstrFilter = filter;
        ofn.lpstrFile = buffer;
        ofn.nMaxFile = capacity;
        ofn.Flags = OFN_HIDEREADONLY;
        return GetSaveFileNameA(&ofn);
    }
};

// The object the plug-in starts from: configuration objects come new from RequestObject, the
// shared services from RequestService. Its count lives in HostState and frees nothing, since the
// object is static.
class HostApiObjectImpl : public HostApi {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!object) return kResultUnexpected;
        if (SameGuid(id, kIidHostApi) || SameGuid(id, IID_IUnknown)) {
            *object = static_cast<HostApi*>(this);
            AddRef();
            return kResultOk;
        }
        *object = nullptr;
        return kResultNoInterface;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++Host().apiReferences); }
    ULONG STDMETHODCALLTYPE Release() override {
        if (Host().apiReferences == 0) return 0;
        return static_cast<ULONG>(--Host().apiReferences);
    }
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID& classId, const GUID& interfaceId, void** object) override {
        if (!object) return kResultUnexpected;
        *object = nullptr;
        bool writable = SameGuid(classId, kClsidHostConfig);
        if (!writable && !SameGuid(classId, kClsidHostConfigReadOnly)) return kResultFail;
        HostConfigObject* config = new HostConfigObject(writable);
        // A new object has no references, so this one keeps it alive during QueryInterface. On
        // success its count goes 1, 2, 1 and the last belongs to the caller; for an unknown
        // interface it goes 1, 0 and Release deletes the object.
        config->AddRef();
        HRESULT result = config->QueryInterface(interfaceId, object);
        config->Release();  // the caller's reference, if any, keeps it
        return result;
    }
    HRESULT STDMETHODCALLTYPE RequestService(const GUID& classId, const GUID& interfaceId, void** object) override {
        if (!object) return kResultUnexpected;
        *object = nullptr;
        if (SameGuid(classId, kClsidHostDatabase)) return m_database.QueryInterface(interfaceId, object);
        if (SameGuid(classId, kClsidHostUtilities)) return m_utilities.QueryInterface(interfaceId, object);
        return kResultFail;
    }
    HWND STDMETHODCALLTYPE MainWindow() override { return Host().mainWindow; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return Host().hasDatabase && !Host().locked; }
    KF_UNUSED(4) KF_UNUSED(6) KF_UNUSED(7) KF_UNUSED(8) KF_UNUSED(9) KF_UNUSED(10) KF_UNUSED(11) KF_UNUSED(12)
    KF_UNUSED(14) KF_UNUSED(15) KF_UNUSED(16) KF_UNUSED(17) KF_UNUSED(18)

private:
    // Both live as long as the API object, so a pointer to either stays valid after its count
    // reaches zero.
    HostDatabaseObject m_database;
    HostUtilitiesObject m_utilities;
};
#undef KF_UNUSED

}  // namespace

HostState& Host() {
    static HostState state;
    return state;
}

HostApi* HostApiObject() {
    static HostApiObjectImpl api;
    return &api;
}
