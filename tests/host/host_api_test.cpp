// The stand-in host's services as the plug-in reaches them: by slot
// position in each interface's table, with the results of the host
// operations the plug-in relies on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_app.h"

namespace {

// Calls slot n of an interface's table with the COM convention.
template <typename Result, typename... Args>
Result CallSlot(void* object, int slot, Args... args) {
    // A COM object starts with a pointer to its method table, so reading the object as void*** and
    // dereferencing once yields the table.
    void** table = *static_cast<void***>(object);
    using Fn = Result(__stdcall*)(void*, Args...);
    // The object goes in as the explicit first argument, as COM methods expect. The cast is
    // unchecked: Result and Args must match the slot's real parameters, because with __stdcall on
    // 32-bit x86 the callee pops the arguments and a mismatch would corrupt the stack.
    return reinterpret_cast<Fn>(table[slot])(object, args...);
}

// Deletes the file left by an earlier run, so Load finds nothing and each test starts with an
// empty store.
std::string TempConfig() {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    std::string path = std::string(dir) + "kf_host_api_config.txt";
    std::remove(path.c_str());
    return path;
}

// Rebuilds the process-wide Host() state around each test. Tests get objects through Request and
// must hand each one back with ReleaseSlot, since TearDown checks the count.
class HostApiSlots : public ::testing::Test {
protected:
    void SetUp() override {
        HostState& host = Host();
        std::string error;
        ASSERT_TRUE(host.config.Load(TempConfig(), &error));
        // An arbitrary value, not a real window; slot 13 only has to return the same bits.
        host.mainWindow = reinterpret_cast<HWND>(0x5150);
        // Two records make index 2 the first one out of range. Only record 0 has a password and an
        // attachment, whose three bytes are the size expected later.
        std::vector<DatabaseRecord> records(2);
        records[0].title = "Server";
        records[0].hasPassword = true;
        records[0].password = "pw";
        records[0].attachmentName = "id.ppk";
        records[0].attachment = {'k', 'e', 'y'};
        records[1].title = "Other";
        host.entries.reset(new EntryTable(records));
        host.hasDatabase = true;
        host.locked = false;
        api = HostApiObject();
    }
    // Uses EXPECT rather than ASSERT, so a leaked reference is reported and the entries are still
    // dropped for the next test.
    void TearDown() override {
        EXPECT_EQ(Host().objectReferences, 0) << "an object was not released";
        Host().entries.reset();
        Host().hasDatabase = false;
    }

    // Creates an object through a creation slot and checks the result code. On success the caller
    // owns one reference; on an expected failure the returned pointer must be null and there is
    // nothing to release.
    void* Request(int slot, const GUID& classId, const GUID& interfaceId, HRESULT expected = kResultOk) {
        // Starts as a non-null marker, so a failing call that leaves the out pointer alone is told
        // apart from one that sets it to null.
        void* object = reinterpret_cast<void*>(0x1);
        // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
        // commas of the template argument list.
        EXPECT_EQ((CallSlot<HRESULT, const GUID*, const GUID*, void**>(api, slot, &classId, &interfaceId, &object)),
                  expected);
        if (expected != kResultOk) {
            EXPECT_EQ(object, nullptr);
        }
        return object;
    }
    // Slot 2 is Release in the IUnknown layout. It returns the references that remain, so 0u means
    // the last one is gone.
    static ULONG ReleaseSlot(void* object) { return CallSlot<ULONG>(object, 2); }

    HostApi* api = nullptr;
};

TEST_F(HostApiSlots, ApiReferencesAndState) {
    // The API object is shared, so the test compares against the count found here instead of
    // assuming a fixed start.
    long before = Host().apiReferences;
    void* same = nullptr;
    // Slot 0 is QueryInterface: success returns the same object with one more reference, which the
    // release below takes back. An interface the object lacks must give null instead.
    EXPECT_EQ(CallSlot<HRESULT>(api, 0, &kIidHostApi, &same), kResultOk);
    EXPECT_EQ(same, api);
    EXPECT_EQ(Host().apiReferences, before + 1);
    EXPECT_EQ(ReleaseSlot(api), static_cast<ULONG>(before));
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CallSlot<HRESULT>(api, 0, &kIidHostDatabase, &none), kResultNoInterface);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(CallSlot<HWND>(api, 13), reinterpret_cast<HWND>(0x5150));
    EXPECT_NE(CallSlot<BOOL>(api, 19), 0);
    // Slot 19 needs an open database that is also unlocked. Each condition is broken alone: first
    // locked with a database, then unlocked without one.
    Host().locked = true;
    EXPECT_EQ(CallSlot<BOOL>(api, 19), 0);
    Host().locked = false;
    Host().hasDatabase = false;
    EXPECT_EQ(CallSlot<BOOL>(api, 19), 0);
}

TEST_F(HostApiSlots, ConfigurationClasses) {
    // Slot 3 of the API creates configuration objects. On those, slots 3 and 4 read and write
    // text, and slots 5 and 6 read and write flags.
    void* writable = Request(3, kClsidHostConfig, kIidHostConfig);
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(Host().objectReferences, 1);
    EXPECT_NE((CallSlot<BOOL, const char*, const char*>(writable, 4, "Keyferry_SockPath", "C:\\s")), 0);
    EXPECT_NE((CallSlot<BOOL, const char*, BOOL>(writable, 6, "Keyferry_BalloonReq", 0)), 0);
    // The text-reading slot takes no length, so the caller's buffer must hold
    // kHostConfigTextCapacity bytes.
    char buffer[kHostConfigTextCapacity] = {};
    EXPECT_NE((CallSlot<BOOL, const char*, char*>(writable, 3, "Keyferry_SockPath", buffer)), 0);
    EXPECT_STREQ(buffer, "C:\\s");
    // The stored 0 wins over the default of 1 passed in; the next key was not stored, so there the
    // default comes back.
    EXPECT_EQ((CallSlot<BOOL, const char*, BOOL>(writable, 5, "Keyferry_BalloonReq", 1)), 0);
    EXPECT_EQ((CallSlot<BOOL, const char*, BOOL>(writable, 5, "Keyferry_BalloonInfo", 1)), 1);  // default
    // A missing key returns 0 and must leave the caller's buffer as it was, so a default placed
    // there beforehand survives.
    char untouched[kHostConfigTextCapacity] = "keep";
    EXPECT_EQ((CallSlot<BOOL, const char*, char*>(writable, 3, "Keyferry_Missing", untouched)), 0);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(ReleaseSlot(writable), 0u);

    // The dialog's class reads the same store and writes nothing.
    void* readOnly = Request(3, kClsidHostConfigReadOnly, kIidHostConfig);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_NE((CallSlot<BOOL, const char*, char*>(readOnly, 3, "Keyferry_SockPath", buffer)), 0);
    EXPECT_EQ((CallSlot<BOOL, const char*, const char*>(readOnly, 4, "Keyferry_SockPath", "other")), 0);
    EXPECT_EQ((CallSlot<BOOL, const char*, BOOL>(readOnly, 6, "Keyferry_BalloonReq", 1)), 0);
    EXPECT_EQ(ReleaseSlot(readOnly), 0u);
    // Asks the store directly, so the refused write is confirmed by the value kept and not just by
    // the return code.
    std::string stored;
    ASSERT_TRUE(Host().config.Get("Keyferry_SockPath", &stored));
    EXPECT_EQ(stored, "C:\\s");

    // Values longer than the plug-in's buffer arrive cut and terminated.
    ASSERT_TRUE(Host().config.Set("Keyferry_SockPath", std::string(3000, 'x')));
    void* again = Request(3, kClsidHostConfig, kIidHostConfig);
    // Sixteen spare bytes beyond the capacity, preset to 'z', reveal a write past the end. Of the
    // 3000 characters, capacity - 1 arrive plus the terminator, and the byte at index capacity
    // must still be 'z'.
    char filled[kHostConfigTextCapacity + 16];
    std::memset(filled, 'z', sizeof filled);
    EXPECT_NE((CallSlot<BOOL, const char*, char*>(again, 3, "Keyferry_SockPath", filled)), 0);
    EXPECT_EQ(std::string(filled), std::string(kHostConfigTextCapacity - 1, 'x'));
    EXPECT_EQ(filled[kHostConfigTextCapacity], 'z');
    ReleaseSlot(again);

    // A class this slot does not serve gives kResultFail; a class it serves, asked for the wrong
    // interface, gives kResultNoInterface.
    Request(3, kClsidHostDatabase, kIidHostConfig, kResultFail);
    Request(3, kClsidHostConfig, kIidHostDatabase, kResultNoInterface);
}

TEST_F(HostApiSlots, DatabaseEntriesAndSealing) {
    void* db = Request(5, kClsidHostDatabase, kIidHostDatabase);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(CallSlot<int>(db, 5), 2);
    // Slot 9 returns the entry at an index. The pointer stays in use below across sealing,
    // unsealing and locking.
    HostEntry* e = CallSlot<HostEntry*, DWORD>(db, 9, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->title, "Server");
    EXPECT_EQ(e->attachmentSize, 3u);
    EXPECT_NE(std::string(e->password), "pw");  // sealed
    // Slot 31 unseals and slot 30 seals again, both seen through the same entry pointer.
    CallSlot<void, HostEntry*>(db, 31, e);
    EXPECT_STREQ(e->password, "pw");
    CallSlot<void, HostEntry*>(db, 30, e);
    EXPECT_NE(std::string(e->password), "pw");
    EXPECT_EQ((CallSlot<HostEntry*, DWORD>(db, 9, 2)), nullptr);

    // Locked: no entries, and nothing is unsealed.
    Host().locked = true;
    EXPECT_EQ(CallSlot<int>(db, 5), 0);
    EXPECT_EQ((CallSlot<HostEntry*, DWORD>(db, 9, 0)), nullptr);
    // The entry was obtained before locking, so holding an old pointer must not be a way to unseal
    // it while the host is locked.
    CallSlot<void, HostEntry*>(db, 31, e);
    EXPECT_NE(std::string(e->password), "pw");
    Host().locked = false;
    EXPECT_EQ(ReleaseSlot(db), 0u);
    Request(5, kClsidHostDatabase, kIidHostUtilities, kResultNoInterface);
    Request(5, kClsidHostConfig, kIidHostConfig, kResultFail);
}

TEST_F(HostApiSlots, ChooserAnswersFromTheQueueOnce) {
    void* utilities = Request(5, kClsidHostUtilities, kIidHostUtilities);
    ASSERT_NE(utilities, nullptr);
    // The queued answer takes the place of a user's choice. The call uses it up and clears the
    // flag, so it has to be queued again before the second call.
    Host().chooserQueued = true;
    Host().chooserAnswer = "C:\\picked\\file";
    char buffer[2048] = "C:\\start";
    CallSlot<BOOL, DWORD, const char*, char*, DWORD>(utilities, 3, 0, "*", buffer, 2047);
    EXPECT_STREQ(buffer, "C:\\picked\\file");
    EXPECT_FALSE(Host().chooserQueued);
    Host().chooserQueued = true;
    // The last argument counts the terminator: with 16, the 40-character answer is cut to 15
    // characters plus the zero.
    Host().chooserAnswer = std::string(40, 'a');
    char small[16];
    CallSlot<BOOL, DWORD, const char*, char*, DWORD>(utilities, 3, 0, "*", small, 16);
    EXPECT_EQ(std::string(small), std::string(15, 'a'));
    EXPECT_EQ(ReleaseSlot(utilities), 0u);
}

}  // namespace
