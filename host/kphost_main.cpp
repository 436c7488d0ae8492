// kphost.exe: a stand-in KeePass 1.x host for running and testing the
// plug-in.
//
//   kphost.exe --plugin DLL --config FILE [--database FILE] [--locked]
//
// Loads the plug-in, creates its object, gives its menu items command ids
// (40001 upwards), opens the database (and sends event 26) unless started
// locked, then serves the control channel until "quit" or the end of
// standard input. Each message box of the plug-in is told on standard
// output ("box: CAPTION: TEXT") and can be answered with "box-answer
// BUTTON". On the way out it writes "ended STATE" (the state word
// of the "state" command) and releases the plug-in object and the library. Exit code 0, or 2 for bad arguments or files, 3 when the plug-in
// cannot be loaded or created.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/host_app.h"
#include "plugin/host_object.h"
#include "framework/win/win32.h"
#include "framework/win/win_handle.h"

namespace {
constexpr uint32_t kFirstPluginCommand = 40001;

void Fail(const std::string& text) {
    std::string line = "error: " + text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// An export by name, as a pointer of its own type (null when missing).
template <typename Fn>
Fn Export(HMODULE library, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

struct Arguments {
    std::string plugin, config, database;
    bool locked = false;
};

bool ParseArguments(Arguments* args) {
    for (int i = 1; i < __argc; ++i) {
        std::string a = __argv[i];
        if (a == "--locked") {
            args->locked = true;
        } else if ((a == "--plugin" || a == "--config" || a == "--database") && i + 1 < __argc) {
            std::string value = __argv[++i];
            if (a == "--plugin") args->plugin = value;
            else if (a == "--config") args->config = value;
            else args->database = value;
        } else {
            return false;
        }
    }
    return !args->plugin.empty() && !args->config.empty();
}

// The configuration file, and the database file when one is named.
bool LoadFiles(const Arguments& args, HostState& host) {
    std::string error;
    if (!host.config.Load(args.config, &error)) {
        Fail(error);
        return false;
    }
    if (args.database.empty()) return true;
    DatabaseFile database;
    if (!LoadDatabaseFile(args.database, &database, &error)) {
        Fail(error);
        return false;
    }
    host.hasDatabase = true;
    SetMasterPassword(database.master);
    host.entries.reset(new EntryTable(database.records));
    WipeDatabasePasswords(&database);
    return true;
}

// The plug-in library, the function that releases it and the host's
// reference to the plug-in object (Host().plugin borrows it). Unload, also
// on the way out of scope, gives them back in the order the plug-in needs:
// the object, then KpReleaseLibrary, then the library.
struct LoadedPlugin {
    ModuleHandle library;
    KpReleaseLibraryFn release = nullptr;
    HostObject<PluginApi> object;

    LoadedPlugin() = default;
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;
    ~LoadedPlugin() { Unload(); }

    // Forgets the plug-in's menu items, then releases what is held. Safe to
    // repeat.
    void Unload() {
        HostState& host = Host();
        host.plugin = nullptr;
        host.menuItems = nullptr;
        host.menuItemCount = 0;
        object.Reset();
        if (release) release();
        release = nullptr;
        library.Reset();
    }
};

// Loads the library, initializes it, creates the plug-in object and gives
// its menu items their command ids. False, with nothing left loaded, when
// any step fails.
bool LoadPlugin(const std::string& path, HostState& host, LoadedPlugin* loaded) {
    ModuleHandle library(LoadLibraryA(path.c_str()));
    if (!library) {
        Fail("cannot load " + path);
        return false;
    }
    auto initialize = Export<KpInitializeLibraryFn>(library.Get(), "KpInitializeLibrary");
    auto create = Export<KpCreateInstanceFn>(library.Get(), "KpCreateInstance");
    auto release = Export<KpReleaseLibraryFn>(library.Get(), "KpReleaseLibrary");
    if (!initialize || !create || !release) {
        Fail("the plug-in lacks KpInitializeLibrary, KpCreateInstance or KpReleaseLibrary");
        return false;
    }
    // Before the plug-in runs any code of its own that could show one.
    if (!RelayPluginMessageBoxes(library.Get())) {
        Fail("cannot relay the plug-in's message boxes");
        return false;
    }
    loaded->library = std::move(library);
    loaded->release = release;
    initialize();
    HRESULT created = create(kIidPluginApi, loaded->object.Receive(), HostApiObject());
    if (created != kResultOk || !loaded->object) {
        char text[64];
        std::snprintf(text, sizeof text, "KpCreateInstance failed: 0x%08lX", static_cast<unsigned long>(created));
        Fail(text);
        loaded->Unload();
        return false;
    }
    host.plugin = loaded->object.Get();
    host.menuItemCount = host.plugin->MenuItemCount();
    host.menuItems = host.plugin->MenuItems();
    for (DWORD i = 0; host.menuItems && i < host.menuItemCount; ++i) host.menuItems[i].commandId = kFirstPluginCommand + i;
    return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    Arguments args;
    if (!ParseArguments(&args)) {
        Fail("usage: kphost.exe --plugin DLL --config FILE [--database FILE] [--locked]");
        return 2;
    }
    HostState& host = Host();
    if (!LoadFiles(args, host)) return 2;
    // Locked from the start, or open only once the plug-in is there.
    host.locked = true;
    if (!CreateMainWindow(instance)) {
        Fail("cannot create the main window");
        return 3;
    }
    // The channel reads from the start, so that "box-answer" reaches a box
    // the plug-in shows while it loads or opens the database.
    if (!StartControlChannel()) {
        Fail("cannot start the control channel");
        return 3;
    }
    LoadedPlugin loaded;
    if (!LoadPlugin(args.plugin, host, &loaded)) return 3;

    if (host.hasDatabase && !args.locked) {
        host.locked = false;
        SendPluginEvent(kEventDatabaseOpened, 0);
    }
    OpenControlChannel();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // How it ended: a dialog still open at "quit" must not have unlocked.
    WriteAnswer("ended " + StateWord());

    loaded.Unload();
    // The main window and its tray icon go with the process: removing the
    // icon first costs seconds under Wine's tray.
    return 0;
}
