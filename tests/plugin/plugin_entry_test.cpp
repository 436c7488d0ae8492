// Keyferry.dll loaded as the host loads it, against a small host of the
// test's own: the three exports, the plug-in object's table of operations,
// its menu items and the agent it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/windows/fake_host.h"
#include "plugin/host_api.h"

namespace {

// A host API that counts references and records what the plug-in asks for.
class TestHost : public FakeHostApiBase {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        // With offerApi off, the object is still a valid IUnknown but denies having the host API,
        // which stands for a host that does not provide it.
        if (offerApi && SameGuid(id, kIidHostApi)) {
            *object = static_cast<HostApi*>(this);
            AddRef();
            return kResultOk;
        }
        *object = nullptr;
        return kResultNoInterface;
    }
    // The count starts at 0 and Release never deletes, because the fixture owns this object. A
    // count of 0 therefore means that the plug-in holds no reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID& classId, const GUID& interfaceId, void** object) override {
        // Recorded before the interface is checked, so refused requests are listed too.
        requests.push_back(classId);
        *object = nullptr;
        if (!SameGuid(interfaceId, kIidHostConfig)) return kResultNoInterface;
        *object = static_cast<HostConfig*>(new FakeConfig(nullptr, &liveObjects));  // an empty store
        return kResultOk;
    }
    HRESULT STDMETHODCALLTYPE RequestService(const GUID& classId, const GUID&, void** object) override {
        requests.push_back(classId);
        *object = nullptr;
        return kResultFail;
    }
    // Answers null, so the plug-in has to start without a main window; the counter shows that it
    // asked.
    HWND STDMETHODCALLTYPE MainWindow() override {
        ++mainWindowCalls;
        return nullptr;
    }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return 0; }

    bool offerApi = true;
    long refs = 0;
    // Each FakeConfig handed out gets this counter's address; the tests expect it back at 0 once
    // the agent has read its settings.
    long liveObjects = 0;
    int mainWindowCalls = 0;
    std::vector<GUID> requests;
};

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
    // The step through void* avoids a direct cast between unlike function pointer types, which
    // compilers may warn about. A missing export gives null, which SetUp asserts against.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Searches the whole desktop, not just this process, which is why the start test also compares the
// window's process id.
HWND AgentWindow() { return FindWindowA("Pageant", "Pageant"); }

class PluginEntry : public ::testing::Test {
protected:
    void SetUp() override {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, path, sizeof path);
        std::string dll = path;
        // The library is taken from the test program's own folder. Were there no separator, npos +
        // 1 would wrap to 0 and leave the bare file name.
        dll = dll.substr(0, dll.find_last_of("\\/") + 1) + "Keyferry.dll";
        m_library = LoadLibraryA(dll.c_str());
        ASSERT_NE(m_library, nullptr) << dll;
        initialize = Export<KpInitializeLibraryFn>(m_library, "KpInitializeLibrary");
        create = Export<KpCreateInstanceFn>(m_library, "KpCreateInstance");
        release = Export<KpReleaseLibraryFn>(m_library, "KpReleaseLibrary");
        ASSERT_TRUE(initialize && create && release);
        EXPECT_EQ(initialize(), kResultOk);
    }
    void TearDown() override {
        // Null if SetUp stopped before the exports were found. The order matters: the library
        // gives the host API back first, then the count is checked, and only then is the code
        // unloaded.
        if (release) {
            EXPECT_EQ(release(), kResultOk);
        }
        EXPECT_EQ(host.refs, 0) << "the host API is still held";
        if (m_library) FreeLibrary(m_library);
    }

    // A failed creation is reported here and gives null, which the callers assert on before using
    // the object.
    PluginApi* Create(const GUID& id = kIidPluginApi) {
        void* object = nullptr;
        EXPECT_EQ(create(id, &object, &host), kResultOk);
        return static_cast<PluginApi*>(object);
    }

    TestHost host;
    KpInitializeLibraryFn initialize = nullptr;
    KpCreateInstanceFn create = nullptr;
    KpReleaseLibraryFn release = nullptr;

private:
    HMODULE m_library = nullptr;
};

TEST_F(PluginEntry, CreateInstanceRefusals) {
    // Not null, so the check for null below passes only if the library clears the caller's pointer
    // itself on a refusal.
    void* const sentinel = reinterpret_cast<void*>(0x1234);
    const GUID unknownId = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The expected codes are E_UNEXPECTED, E_NOINTERFACE twice and E_FAIL. The last case asks for
    // a valid plug-in interface, so its failure comes from the host alone.
    const struct {
        const char* what;
        const GUID* id;
        bool giveHost;
        bool offerApi;
        HRESULT expected;
    } cases[] = {
        {"no host object", &kIidPluginApi, false, true, static_cast<HRESULT>(0x8000FFFF)},
        {"unknown interface id", &unknownId, true, true, static_cast<HRESULT>(0x80004002)},
        {"host API interface as plug-in id", &kIidHostApi, true, true, static_cast<HRESULT>(0x80004002)},
        {"host without its API", &kIidPluginApi2, true, false, static_cast<HRESULT>(0x80004005)},
    };
    for (const auto& c : cases) {
        host.offerApi = c.offerApi;
        void* object = sentinel;
        EXPECT_EQ(create(*c.id, &object, c.giveHost ? static_cast<IUnknown*>(&host) : nullptr), c.expected)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        // A refusal must not keep the host API, even where the host was willing to hand it out.
        EXPECT_EQ(host.refs, 0) << c.what;
        EXPECT_EQ(AgentWindow(), nullptr) << c.what << ": an agent started";
    }
}

TEST_F(PluginEntry, CreatesUnderEitherIdAndReleasesTheHostApiAtLibraryRelease) {
    for (const GUID* id : {&kIidPluginApi, &kIidPluginApi2}) {
        PluginApi* plugin = Create(*id);
        ASSERT_NE(plugin, nullptr);
        // Still 1 in the second round, not 2: the library has given back the reference of the
        // first round. Releasing the plug-in object does not lower the count either, since the
        // library holds the host API until KpReleaseLibrary.
        EXPECT_EQ(host.refs, 1);
        EXPECT_GE(host.mainWindowCalls, 1);
        EXPECT_EQ(plugin->Release(), 0u);
    }
    // A second instance took a fresh reference without leaking the first.
    EXPECT_EQ(host.refs, 1);
    EXPECT_EQ(release(), kResultOk);
    EXPECT_EQ(host.refs, 0);
    // TearDown calls this once more, so repeated calls must succeed and must not push the count
    // below 0.
    EXPECT_EQ(release(), kResultOk);  // nothing left to release
    EXPECT_EQ(host.refs, 0);
}

TEST_F(PluginEntry, QueryInterfaceAddRefRelease) {
    PluginApi* plugin = Create();
    ASSERT_NE(plugin, nullptr);
    for (const GUID* id : {&kIidPluginApi, &kIidPluginApi2}) {
        void* other = nullptr;
        EXPECT_EQ(plugin->QueryInterface(*id, &other), kResultOk);
        EXPECT_EQ(other, plugin);
    }
    void* none = reinterpret_cast<void*>(0x1234);
    // The refusal must not count as a reference, or the AddRef below would return 5 instead of 4.
    EXPECT_EQ(plugin->QueryInterface(kIidHostApi, &none), kResultNoInterface);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(plugin->AddRef(), 4u);  // 1 at creation, 2 from QueryInterface
    EXPECT_EQ(plugin->Release(), 3u);
    EXPECT_EQ(plugin->Release(), 2u);
    EXPECT_EQ(plugin->Release(), 1u);
    // One reference is left, so the agent must still be running; only the last Release stops it.
    EXPECT_NE(AgentWindow(), nullptr);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(AgentWindow(), nullptr) << "destroying the object leaves the agent running";
}

// The table of operations by slot, as a host that knows only the layout calls it.
TEST_F(PluginEntry, OperationsBySlot) {
    PluginApi* plugin = Create();
    ASSERT_NE(plugin, nullptr);
    // The object begins with the pointer to its table. Slots 0 to 2 are QueryInterface, AddRef and
    // Release, so the plug-in's own operations start at 3. Adding, removing or reordering a
    // virtual method would break hosts that rely on these positions.
    void** table = *reinterpret_cast<void***>(plugin);
    using HandleEventSlot = BOOL(__stdcall*)(void*, DWORD, LPARAM, LPARAM);
    using PropertySlot = const char*(__stdcall*)(void*, const char*);
    using SetPropertySlot = HRESULT(__stdcall*)(void*, const char*, const char*);
    using CountSlot = DWORD(__stdcall*)(void*);
    using ItemsSlot = HostMenuItem*(__stdcall*)(void*);
    EXPECT_EQ(reinterpret_cast<HandleEventSlot>(table[3])(plugin, 77, 0, 0), 1);
    EXPECT_EQ(reinterpret_cast<PropertySlot>(table[4])(plugin, "anything"), nullptr);
    EXPECT_EQ(reinterpret_cast<SetPropertySlot>(table[5])(plugin, "a", "b"), static_cast<HRESULT>(0x80004005));
    EXPECT_EQ(reinterpret_cast<CountSlot>(table[6])(plugin), 3u);
    EXPECT_EQ(reinterpret_cast<ItemsSlot>(table[7])(plugin), plugin->MenuItems());
    EXPECT_EQ(plugin->Release(), 0u);
}

TEST_F(PluginEntry, MenuItems) {
    PluginApi* plugin = Create();
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->MenuItemCount(), 3u);
    HostMenuItem* items = plugin->MenuItems();
    const struct {
        uint32_t flags, state, icon;
        const char* text;
    } expected[] = {{4, 0, 0, "Keyferry"}, {0, 0, 34, "&Show Keys"}, {1, 1, 0, "Enable Keyferry"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].flags, expected[i].flags) << i;
        EXPECT_EQ(items[i].state, expected[i].state) << i;
        EXPECT_EQ(items[i].icon, expected[i].icon) << i;
        EXPECT_STREQ(items[i].text, expected[i].text) << i;
        // Stays 0 until the host assigns its own command numbers.
        EXPECT_EQ(items[i].commandId, 0u) << i;
        EXPECT_EQ(items[i].reserved, 0u) << i;
    }
    EXPECT_EQ(plugin->Release(), 0u);
}

TEST_F(PluginEntry, AgentStartsWithTheObjectAndTogglesFromTheMenu) {
    PluginApi* plugin = Create();
    ASSERT_NE(plugin, nullptr);
    HostMenuItem* items = plugin->MenuItems();
    // Plays the host giving out menu numbers: 500 for the header, 501 for "&Show Keys" and 502 for
    // the switch. The plug-in reads them from this same array when a command arrives, so they must
    // be set before the HandleEvent calls below.
    for (uint32_t i = 0; i < 3; ++i) items[i].commandId = 500 + i;

    HWND first = AgentWindow();
    ASSERT_NE(first, nullptr);
    DWORD pid = 0;
    DWORD agentThread = GetWindowThreadProcessId(first, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());
    // The agent has its own thread, so it can go on serving its window while the host's thread is
    // held up, as by the modal list below.
    EXPECT_NE(agentThread, GetCurrentThreadId());
    EXPECT_FALSE(IsWindowVisible(first));
    EXPECT_FALSE(IsWindowEnabled(first));
    RECT r;
    GetWindowRect(first, &r);
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);
    // The agent read its settings from the writable store and let go of it.
    ASSERT_FALSE(host.requests.empty());
    EXPECT_TRUE(SameGuid(host.requests.back(), kClsidHostConfig));
    EXPECT_EQ(host.liveObjects, 0);

    // "&Show Keys" opens the modal key list, empty here, and returns once it
    // is closed (from another thread, as a user would); neither it nor the
    // opening of a database (no database service here) touches the agent.
    std::atomic<int> listed{-1};
    // Started before the command is sent, because HandleEvent does not return while the dialog is
    // open. It looks every 20 ms, up to 1000 times, so for about 20 seconds.
    std::thread user([&listed] {
        for (int i = 0; i < 1000; ++i) {
            HWND dialog = FindWindowA("#32770", "Active public keys");
            // "#32770" is the system's window class for dialogs. The button is checked as well,
            // because the dialog window can be found before its controls exist.
            if (dialog && GetDlgItem(dialog, 1)) {
                // The keys are counted before the dialog is closed, and the click is posted so
                // that this thread does not wait for the closing.
                listed = static_cast<int>(SendMessageA(GetDlgItem(dialog, 100), LB_GETCOUNT, 0, 0));
                PostMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
                return;
            }
            Sleep(20);
        }
    });
    EXPECT_EQ(plugin->HandleEvent(kEventMenuCommand, 501, 0), 1);  // "&Show Keys"
    user.join();
    // Stays -1 if no dialog was found; a positive number would be keys in a list that should be
    // empty.
    EXPECT_EQ(listed.load(), 0) << "no key list dialog, or keys in it";
    EXPECT_EQ(plugin->HandleEvent(kEventDatabaseOpened, 0, 0), 1);
    // The same handle shows that the agent was not restarted in between.
    EXPECT_EQ(AgentWindow(), first);

    // Switching off finishes before the call returns: the state is cleared and the window already
    // destroyed. The next call with 502 switches it on again, with a new window.
    EXPECT_EQ(plugin->HandleEvent(kEventMenuCommand, 502, 0), 1);
    EXPECT_EQ(items[2].state, 0u);
    EXPECT_EQ(AgentWindow(), nullptr);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(plugin->HandleEvent(kEventMenuCommand, 502, 0), 1);
    EXPECT_EQ(items[2].state, 1u);
    HWND second = AgentWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(host.liveObjects, 0);
    // The agent is enabled at this point, so it is the last Release that stops it and not the menu
    // state.
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(AgentWindow(), nullptr);
}

}  // namespace
