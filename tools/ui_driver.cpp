// uidriver.exe: finds, reads and clicks the windows of other programs, so
// that tests of the plug-in's dialogs and message boxes need no person.
//
// One command per line on standard input, one answer line on standard
// output: "ok ..." (often with JSON) or "error: ...". Arguments are
// separated by blanks; "double quotes" group, with \", \\ and \n (a line
// break) inside.
//
//   find CLASS TITLE          first top-level window (hidden ones too) with
//                             that class and title ("*" matches any) -> ok 0xHWND
//   wait CLASS TITLE MS       the same, polling up to MS milliseconds
//   gone HWND MS              waits until the window no longer exists
//   info HWND                 ok {"hwnd","pid","tid","class","title","visible",
//                             "enabled","x","y","width","height","style","exstyle","owner"}
//   controls HWND             ok [{"id","class","text","style","enabled",
//                             "visible","checked"}...] of every child window
//   click HWND ID             posts a click to the child with that id
//   settext HWND ID TEXT      sets the child's text
//   close HWND                posts WM_CLOSE
//   list                      ok [info...] of every visible top-level window
//   attributes PATH [VALUE]   the file's attributes (after setting them to
//                             VALUE when given) -> ok 0xN
//   listbox HWND ID           ok ["line"...]: the strings of the list box child ID
//   balloon MS [TEXT]         waits up to MS milliseconds for a visible balloon
//                             tooltip (of any process; with TEXT, one showing
//                             exactly TEXT) -> ok {"hwnd","text","x","y","width","height"}
//   pageant on|off            owns (or drops) a hidden top-level window of
//                             class and title "Pageant", as another agent would
//   quit
#include "framework/win/win32.h"
#include <commctrl.h>  // after the Windows headers it needs

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/win/win_handle.h"

namespace {
constexpr UINT kTimeoutMs = 5000;

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x80) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string HandleText(HWND window) { return Hex(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window))); }

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                    if (line[i] == 'n') {  // \n: a line break
                        word += '\n';
                        ++i;
                        continue;
                    }
                }
                word += line[i++];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

HWND ParseHandle(const std::string& text) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoul(text.c_str(), nullptr, 0)));
}

std::string ClassOf(HWND window) {
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// The window's text through WM_GETTEXT, which the system carries across processes.
std::string TextOf(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &length)) return "";
    std::string text(length + 1, '\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                             kTimeoutMs, &got))
        return "";
    text.resize(got);
    return text;
}

// The caption as the system keeps it (no message sent), for matching.
std::string TitleOf(HWND window) {
    char title[512] = {};
    int n = GetWindowTextA(window, title, sizeof title);
    return std::string(title, n > 0 ? static_cast<size_t>(n) : 0);
}

struct FindRequest {
    std::string className, title;
    HWND found = nullptr;
};

BOOL CALLBACK FindProc(HWND window, LPARAM parameter) {
    FindRequest* request = reinterpret_cast<FindRequest*>(parameter);
    if (request->className != "*" && ClassOf(window) != request->className) return TRUE;
    if (request->title != "*" && TitleOf(window) != request->title) return TRUE;
    request->found = window;
    return FALSE;
}

HWND Find(const std::string& className, const std::string& title) {
    FindRequest request{className, title};
    EnumWindows(FindProc, reinterpret_cast<LPARAM>(&request));
    return request.found;
}

std::string Info(HWND window) {
    DWORD pid = 0;
    DWORD tid = GetWindowThreadProcessId(window, &pid);
    RECT r = {};
    GetWindowRect(window, &r);
    std::string out = "{\"hwnd\":" + Json(HandleText(window));
    out += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
    out += ",\"class\":" + Json(ClassOf(window)) + ",\"title\":" + Json(TitleOf(window));
    out += ",\"visible\":" + std::to_string(IsWindowVisible(window) ? 1 : 0);
    out += ",\"enabled\":" + std::to_string(IsWindowEnabled(window) ? 1 : 0);
    out += ",\"x\":" + std::to_string(r.left) + ",\"y\":" + std::to_string(r.top);
    out += ",\"width\":" + std::to_string(r.right - r.left) + ",\"height\":" + std::to_string(r.bottom - r.top);
    out += ",\"style\":" + std::to_string(static_cast<unsigned long>(GetWindowLongA(window, GWL_STYLE)));
    out += ",\"exstyle\":" + std::to_string(static_cast<unsigned long>(GetWindowLongA(window, GWL_EXSTYLE)));
    out += ",\"owner\":" + Json(HandleText(GetWindow(window, GW_OWNER))) + "}";
    return out;
}

BOOL CALLBACK ControlProc(HWND child, LPARAM parameter) {
    std::string* out = reinterpret_cast<std::string*>(parameter);
    DWORD_PTR checked = 0;
    std::string className = ClassOf(child);
    if (_stricmp(className.c_str(), "Button") == 0)
        SendMessageTimeoutA(child, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &checked);
    if (out->size() > 1) *out += ",";
    *out += "{\"id\":" + std::to_string(GetDlgCtrlID(child)) + ",\"class\":" + Json(className);
    *out += ",\"text\":" + Json(TextOf(child));
    *out += ",\"style\":" + std::to_string(static_cast<unsigned long>(GetWindowLongA(child, GWL_STYLE)));
    *out += ",\"enabled\":" + std::to_string(IsWindowEnabled(child) ? 1 : 0);
    *out += ",\"visible\":" + std::to_string((GetWindowLongA(child, GWL_STYLE) & WS_VISIBLE) ? 1 : 0);
    *out += ",\"checked\":" + std::to_string(static_cast<unsigned long>(checked)) + "}";
    return TRUE;
}

BOOL CALLBACK ListProc(HWND window, LPARAM parameter) {
    if (!IsWindowVisible(window)) return TRUE;
    std::string* out = reinterpret_cast<std::string*>(parameter);
    if (out->size() > 1) *out += ",";
    *out += Info(window);
    return TRUE;
}

// The strings of a list box, through LB_GETTEXT, which the system carries
// across processes for list boxes that hold strings; asked in its wide form,
// which is what arrives from another process.
std::string ListBoxLines(HWND box) {
    DWORD_PTR count = 0;
    if (!SendMessageTimeoutW(box, LB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &count) ||
        static_cast<LRESULT>(count) < 0)
        return "[]";
    std::string out = "[";
    for (DWORD_PTR i = 0; i < count; ++i) {
        DWORD_PTR length = 0;
        if (!SendMessageTimeoutW(box, LB_GETTEXTLEN, i, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &length) ||
            static_cast<LRESULT>(length) < 0)
            length = 0;
        std::wstring wide(length + 1, L'\0');
        DWORD_PTR got = 0;
        SendMessageTimeoutW(box, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&wide[0]), SMTO_ABORTIFHUNG, kTimeoutMs,
                            &got);
        wide.resize(got <= length ? got : length);
        std::string text(wide.size() * 2 + 1, '\0');
        int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), &text[0],
                                    static_cast<int>(text.size()), nullptr, nullptr);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (i) out += ",";
        out += Json(text);
    }
    return out + "]";
}

// The text of the first tool of a tooltip control in another process: the
// request and the answer go through a block of that process's memory.
bool TooltipText(HWND tip, std::string* text) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tip, &pid);
    KernelHandle process(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
    if (!process) return false;
    constexpr SIZE_T kChars = 1024;
    char* remote = static_cast<char*>(
        VirtualAllocEx(process.Get(), nullptr, sizeof(TTTOOLINFOW) + kChars * sizeof(WCHAR), MEM_COMMIT,
                       PAGE_READWRITE));
    bool ok = false;
    if (remote) {
        WCHAR* remoteText = reinterpret_cast<WCHAR*>(remote + sizeof(TTTOOLINFOW));
        TTTOOLINFOW info = {};
        info.cbSize = sizeof info;
        DWORD_PTR result = 0;
        if (WriteProcessMemory(process.Get(), remote, &info, sizeof info, nullptr) &&
            SendMessageTimeoutW(tip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                kTimeoutMs, &result) &&
            result && ReadProcessMemory(process.Get(), remote, &info, sizeof info, nullptr)) {
            info.lpszText = remoteText;
            WCHAR wide[kChars] = {};
            if (WriteProcessMemory(process.Get(), remote, &info, sizeof info, nullptr) &&
                WriteProcessMemory(process.Get(), remoteText, wide, sizeof wide, nullptr) &&
                SendMessageTimeoutW(tip, TTM_GETTEXTW, kChars, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                    kTimeoutMs, &result) &&
                ReadProcessMemory(process.Get(), remoteText, wide, sizeof wide, nullptr)) {
                wide[kChars - 1] = 0;
                char narrow[kChars * 2] = {};
                WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
                *text = narrow;
                ok = true;
            }
        }
        VirtualFreeEx(process.Get(), remote, 0, MEM_RELEASE);
    }
    return ok;
}

struct BalloonRequest {
    const std::string* text = nullptr;  // null: any balloon
    HWND found = nullptr;
    std::string shown;
};

BOOL CALLBACK BalloonProc(HWND window, LPARAM parameter) {
    BalloonRequest* request = reinterpret_cast<BalloonRequest*>(parameter);
    if (!IsWindowVisible(window) || ClassOf(window) != "tooltips_class32") return TRUE;
    if (!(GetWindowLongA(window, GWL_STYLE) & TTS_BALLOON)) return TRUE;
    std::string text;
    if (!TooltipText(window, &text)) return TRUE;
    if (request->text && text != *request->text) return TRUE;
    request->found = window;
    request->shown = text;
    return FALSE;
}

// The foreign "Pageant" window lives on a thread of its own that pumps its messages.
KernelHandle g_pageantThread;
DWORD g_pageantThreadId = 0;
KernelHandle g_pageantReady;

DWORD WINAPI PageantThread(void*) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "Pageant";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "Pageant", "Pageant", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    SetEvent(g_pageantReady.Get());
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    DestroyWindow(window);
    return 0;
}

std::string Command(const std::vector<std::string>& w, bool* quit) {
    if (w.empty()) return "error: empty command";
    const std::string& c = w[0];
    if (c == "find" && w.size() == 3) {
        HWND found = Find(w[1], w[2]);
        return found ? "ok " + HandleText(found) : "error: not found";
    }
    if (c == "wait" && w.size() == 4) {
        DWORD limit = std::strtoul(w[3].c_str(), nullptr, 10);
        DWORD start = GetTickCount();
        for (;;) {
            HWND found = Find(w[1], w[2]);
            if (found) return "ok " + HandleText(found);
            if (GetTickCount() - start >= limit) return "error: not found";
            Sleep(20);
        }
    }
    if (c == "gone" && w.size() == 3) {
        HWND window = ParseHandle(w[1]);
        DWORD limit = std::strtoul(w[2].c_str(), nullptr, 10);
        DWORD start = GetTickCount();
        while (IsWindow(window)) {
            if (GetTickCount() - start >= limit) return "error: still there";
            Sleep(20);
        }
        return "ok";
    }
    if (c == "info" && w.size() == 2) {
        HWND window = ParseHandle(w[1]);
        return IsWindow(window) ? "ok " + Info(window) : "error: no window";
    }
    if (c == "controls" && w.size() == 2) {
        HWND window = ParseHandle(w[1]);
        if (!IsWindow(window)) return "error: no window";
        std::string out = "[";
        EnumChildWindows(window, ControlProc, reinterpret_cast<LPARAM>(&out));
        return "ok " + out + "]";
    }
    if ((c == "click" && w.size() == 3) || (c == "settext" && w.size() == 4)) {
        HWND window = ParseHandle(w[1]);
        HWND child = GetDlgItem(window, static_cast<int>(std::strtol(w[2].c_str(), nullptr, 0)));
        if (!child) return "error: no control " + w[2];
        if (c == "click") return PostMessageA(child, BM_CLICK, 0, 0) ? "ok" : "error: cannot post";
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(child, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w[3].c_str()), SMTO_ABORTIFHUNG,
                                 kTimeoutMs, &result))
            return "error: no answer";
        return "ok";
    }
    if (c == "close" && w.size() == 2) {
        return PostMessageA(ParseHandle(w[1]), WM_CLOSE, 0, 0) ? "ok" : "error: cannot post";
    }
    if (c == "attributes" && (w.size() == 2 || w.size() == 3)) {
        if (w.size() == 3 && !SetFileAttributesA(w[1].c_str(), std::strtoul(w[2].c_str(), nullptr, 0)))
            return "error: cannot set";
        DWORD attributes = GetFileAttributesA(w[1].c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return "error: no file";
        char text[16];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(attributes));
        return std::string("ok ") + text;
    }
    if (c == "list") {
        std::string out = "[";
        EnumWindows(ListProc, reinterpret_cast<LPARAM>(&out));
        return "ok " + out + "]";
    }
    if (c == "pageant" && w.size() == 2 && w[1] == "on") {
        if (g_pageantThread) return "error: already on";
        g_pageantReady.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        g_pageantThread.Reset(CreateThread(nullptr, 0, PageantThread, nullptr, 0, &g_pageantThreadId));
        if (!g_pageantThread) return "error: no thread";
        WaitForSingleObject(g_pageantReady.Get(), kTimeoutMs);
        return "ok";
    }
    if (c == "pageant" && w.size() == 2 && w[1] == "off") {
        if (!g_pageantThread) return "error: not on";
        PostThreadMessageA(g_pageantThreadId, WM_QUIT, 0, 0);
        WaitForSingleObject(g_pageantThread.Get(), kTimeoutMs);
        g_pageantThread.Reset();  // after the wait
        g_pageantReady.Reset();
        return "ok";
    }
    if (c == "listbox" && w.size() == 3) {
        HWND child = GetDlgItem(ParseHandle(w[1]), static_cast<int>(std::strtol(w[2].c_str(), nullptr, 0)));
        if (!child) return "error: no control " + w[2];
        return "ok " + ListBoxLines(child);
    }
    if (c == "balloon" && (w.size() == 2 || w.size() == 3)) {
        DWORD limit = std::strtoul(w[1].c_str(), nullptr, 10);
        DWORD start = GetTickCount();
        for (;;) {
            BalloonRequest request;
            request.text = w.size() == 3 ? &w[2] : nullptr;
            EnumWindows(BalloonProc, reinterpret_cast<LPARAM>(&request));
            if (request.found) {
                RECT r = {};
                GetWindowRect(request.found, &r);
                return "ok {\"hwnd\":" + Json(HandleText(request.found)) + ",\"text\":" + Json(request.shown) +
                       ",\"x\":" + std::to_string(r.left) + ",\"y\":" + std::to_string(r.top) +
                       ",\"width\":" + std::to_string(r.right - r.left) +
                       ",\"height\":" + std::to_string(r.bottom - r.top) + "}";
            }
            if (GetTickCount() - start >= limit) return "error: no balloon";
            Sleep(50);
        }
    }
    if (c == "quit") {
        *quit = true;
        return "ok";
    }
    return "error: bad command " + c;
}
}  // namespace

int main() {
    char buffer[8192];
    bool quit = false;
    while (!quit && std::fgets(buffer, sizeof buffer, stdin)) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::string answer = Command(Split(line), &quit);
        std::fputs((answer + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
