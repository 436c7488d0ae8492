// The plug-in's message boxes, told on standard output and answerable by a
// command. The plug-in calls USER32's MessageBoxA through its import table;
// the host points that entry at RelayedMessageBox, which writes the box's
// caption and text, then shows the real box. Headless (under Xvfb, nobody
// looking) a box would otherwise hold the plug-in with nothing said.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_app.h"
#include "framework/win/win32.h"

namespace {
// A box on the screen, or about to be: the thread that shows it and its
// caption, the way to find its window.
struct OpenBox {
    unsigned long serial;
    DWORD thread;
    std::string caption;
};

std::mutex g_boxesLock;
std::vector<OpenBox> g_openBoxes;  // oldest first
unsigned long g_nextSerial = 1;

// The box's line: its line breaks become tabs, so that it stays one line.
std::string BoxLine(const std::string& caption, const char* text) {
    std::string line = "box: " + caption + ": ";
    for (const char* c = text ? text : ""; *c; ++c) {
        if (*c == '\r') {
            line += '\t';
            if (c[1] == '\n') ++c;
        } else {
            line += *c == '\n' ? '\t' : *c;
        }
    }
    return line;
}

int WINAPI RelayedMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // A null caption shows as "Error", as Windows does.
    OpenBox box{0, GetCurrentThreadId(), caption ? caption : "Error"};
    {
        std::lock_guard<std::mutex> hold(g_boxesLock);
        box.serial = g_nextSerial++;
        g_openBoxes.push_back(box);
    }
    WriteAnswer(BoxLine(box.caption, text));
    int chosen = MessageBoxA(owner, text, caption, type);
    std::lock_guard<std::mutex> hold(g_boxesLock);
    for (auto it = g_openBoxes.begin(); it != g_openBoxes.end(); ++it) {
        if (it->serial == box.serial) {
            g_openBoxes.erase(it);
            break;
        }
    }
    return chosen;
}

bool StillOpen(unsigned long serial) {
    std::lock_guard<std::mutex> hold(g_boxesLock);
    for (const OpenBox& box : g_openBoxes)
        if (box.serial == serial) return true;
    return false;
}

struct WindowSearch {
    const std::string* caption;
    HWND found;
};

BOOL CALLBACK MatchBoxWindow(HWND window, LPARAM parameter) {
    WindowSearch* search = reinterpret_cast<WindowSearch*>(parameter);
    char className[16] = {};
    char title[512] = {};
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, title, sizeof title);
    if (std::strcmp(className, "#32770") != 0 || *search->caption != title) return TRUE;
    search->found = window;
    return FALSE;
}

// The box's window once MessageBoxA has made it (waits up to 5 s).
HWND FindBoxWindow(const OpenBox& box) {
    for (int tries = 0; tries < 50 && StillOpen(box.serial); ++tries) {
        WindowSearch search{&box.caption, nullptr};
        EnumThreadWindows(box.thread, MatchBoxWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(100);
    }
    return nullptr;
}

struct ButtonWord {
    const char* word;
    int id;
};
const ButtonWord kButtons[] = {{"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT},
                               {"retry", IDRETRY},   {"ignore", IDIGNORE}, {"yes", IDYES},
                               {"no", IDNO},         {"try", IDTRYAGAIN},  {"continue", IDCONTINUE}};
}  // namespace

bool RelayPluginMessageBoxes(HMODULE plugin) {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    FARPROC real = user32 ? GetProcAddress(user32, "MessageBoxA") : nullptr;
    if (!real) return false;
    BYTE* base = reinterpret_cast<BYTE*>(plugin);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return true;  // imports nothing: shows no boxes
    for (auto import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         import->Name; ++import) {
        // The loader wrote each entry's address: the one of MessageBoxA is the entry.
        for (auto slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk); slot->u1.Function; ++slot) {
            if (slot->u1.Function != reinterpret_cast<ULONG_PTR>(real)) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection))
                return false;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&RelayedMessageBox);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
    }
    return true;
}

std::string AnswerMessageBox(const std::string& word) {
    int id = 0;
    for (const ButtonWord& button : kButtons)
        if (word == button.word) id = button.id;
    if (id == 0) return "error: box-answer takes ok, cancel, yes, no, abort, retry, ignore, try or continue";
    OpenBox box;
    {
        std::lock_guard<std::mutex> hold(g_boxesLock);
        if (g_openBoxes.empty()) return "error: no message box is open";
        box = g_openBoxes.front();
    }
    HWND window = FindBoxWindow(box);
    if (!window) return StillOpen(box.serial) ? "error: the message box has no window" : "error: the box closed";
    HWND button = GetDlgItem(window, id);
    if (!button) return "error: the box has no " + word + " button";
    PostMessageA(button, BM_CLICK, 0, 0);
    // Answered once it has closed, so that the next answer meets the next box.
    for (int tries = 0; tries < 100 && StillOpen(box.serial); ++tries) Sleep(50);
    return StillOpen(box.serial) ? "error: the box did not close" : "ok";
}
