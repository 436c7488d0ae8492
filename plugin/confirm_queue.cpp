#include "plugin/confirm_queue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/agent_core.h"
#include "framework/base/memory.h"
#include "framework/win/module_state.h"
#include "framework/win/slim_lock.h"
#include "plugin/confirm_prompt.h"
#include "plugin/host_globals.h"
#include "transport/requesting_program.h"
#include "transport/use_approval.h"

namespace {
constexpr char kQueueWindowClass[] = "KeyferryConfirmQueue";
constexpr UINT kPromptDoneMessage = WM_APP + 0x32;
constexpr UINT_PTR kLockPollTimer = 1;
// How often a waiting queue looks whether the workspace was locked.
constexpr UINT kLockPollMs = 250;
// The longest a stop waits for a cancelled dialog to go.
constexpr DWORD kPromptEndMs = 2000;

struct Entry {
    CRequestWaiter* waiter = nullptr;  // null: a WM_COPYDATA request waiting in the step, or a waiter gone
    bool decided = false;
    bool allowed = false;
    DWORD processId = 0;
    unsigned long long startTime = 0;
    bool hasStartTime = false;
    ConfirmText text;
    std::vector<unsigned char> request;  // approved with its answer when allowed

    ~Entry() {
        if (!request.empty()) WipeMemory(request.data(), request.size());
    }
};

// Agent thread (one agent thread at a time).
std::deque<Entry*> g_queue;
CConfirmPrompt* g_prompt = nullptr;  // the dialog of g_queue.front(), with a reference
HWND g_window = nullptr;             // receives kPromptDoneMessage and the lock poll
Entry* g_adding = nullptr;           // being added by ConfirmKeyUse: decided there, not told

// Processes allowed until the workspace is locked: (id, start time).
CSlimLock g_approvalsLock;
std::vector<std::pair<DWORD, unsigned long long>> g_approvals;

bool Approved(const Entry& entry) {
    if (!entry.hasStartTime) return false;
    std::lock_guard<CSlimLock> lock(g_approvalsLock);
    return std::find(g_approvals.begin(), g_approvals.end(), std::make_pair(entry.processId, entry.startTime)) !=
           g_approvals.end();
}

void Approve(const Entry& entry) {
    if (!entry.hasStartTime || Approved(entry)) return;
    std::lock_guard<CSlimLock> lock(g_approvalsLock);
    g_approvals.emplace_back(entry.processId, entry.startTime);
}

bool DatabaseOpen() { return g_hostApi && g_hostApi->IsDatabaseOpen(); }

void StartNext();

// Tells the entry's waiter (taken out of the queue already) and lets it go;
// a WM_COPYDATA entry is only marked, for its step to see.
void Decide(Entry* entry, bool allowed) {
    entry->decided = true;
    entry->allowed = allowed;
    if (entry == g_adding) return;
    CRequestWaiter* waiter = entry->waiter;
    if (!waiter) {
        // A WM_COPYDATA step deletes its own entry; a gone waiter's goes now.
        return;
    }
    // The answer that follows at once within the waiter is approved.
    if (allowed) ApproveNextAnswer(entry->request.data(), static_cast<int>(entry->request.size()));
    delete entry;
    waiter->ConfirmDecided(allowed);
}

// Entries of waiters that went are deleted once out of the queue.
void DecideOrDrop(Entry* entry, bool allowed, bool synchronous) {
    if (!entry->waiter && !synchronous) {
        delete entry;
        return;
    }
    Decide(entry, allowed);
}

void PollTimer(bool on) {
    if (!g_window) return;
    if (on) {
        SetTimer(g_window, kLockPollTimer, kLockPollMs, nullptr);
    } else {
        KillTimer(g_window, kLockPollTimer);
    }
}

// Whether the entry belongs to a WM_COPYDATA step (which deletes it).
std::vector<Entry*> g_synchronous;
bool IsSynchronous(const Entry* entry) {
    return std::find(g_synchronous.begin(), g_synchronous.end(), entry) != g_synchronous.end();
}

void OnPromptDone() {
    if (!g_prompt || WaitForSingleObject(g_prompt->Done(), 0) != WAIT_OBJECT_0) return;
    const ConfirmAnswer answer = g_prompt->Answer();
    g_prompt->Release();
    g_prompt = nullptr;
    // Locked since the last look: nothing is allowed, whatever was clicked.
    if (!DatabaseOpen()) {
        ConfirmWorkspaceLocked();
        return;
    }
    if (g_queue.empty()) return;
    Entry* entry = g_queue.front();
    g_queue.pop_front();
    if (answer == ConfirmAnswer::kAllowProgram) Approve(*entry);
    DecideOrDrop(entry, answer != ConfirmAnswer::kDeny, IsSynchronous(entry));
    StartNext();
}

// Shows the dialog of the first entry that still needs one; entries of a
// process allowed meanwhile pass.
void StartNext() {
    while (!g_prompt && !g_queue.empty()) {
        Entry* entry = g_queue.front();
        if (Approved(*entry)) {
            g_queue.pop_front();
            DecideOrDrop(entry, true, IsSynchronous(entry));
            continue;
        }
        g_prompt = CConfirmPrompt::Start(entry->text, g_window, kPromptDoneMessage);
        if (!g_prompt) {
            g_queue.pop_front();
            DecideOrDrop(entry, false, IsSynchronous(entry));
        }
    }
    PollTimer(!g_queue.empty());
}

LRESULT CALLBACK QueueWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPromptDoneMessage) {
        OnPromptDone();
        return 0;
    }
    if (message == WM_TIMER && wParam == kLockPollTimer) {
        if (!DatabaseOpen()) ConfirmWorkspaceLocked();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool MakeQueueWindow() {
    if (g_window) return true;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &QueueWindowProc;
    windowClass.hInstance = AfxGetInstanceHandle();
    windowClass.lpszClassName = kQueueWindowClass;
    if (!RegisterClassA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    g_window = CreateWindowExA(0, kQueueWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               AfxGetInstanceHandle(), nullptr);
    return g_window != nullptr;
}

CString Printable(const CString& text) {
    CString out;
    for (int i = 0; i < text.GetLength(); ++i) {
        const char c = text.GetAt(i);
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return out;
}

const char* ChannelName(const char* kind) {
    if (std::strcmp(kind, "putty") == 0) return "Channel: Pageant window (WM_COPYDATA: PuTTY, WinSCP...)";
    if (std::strcmp(kind, "cygwin") == 0) return "Channel: Cygwin/MSYS socket emulation";
    if (std::strcmp(kind, "openssh") == 0) return "Channel: Windows OpenSSH pipe";
    return "Channel: unknown";
}

void DescribeRequest(const ConfirmQuestion& question, const KeyUseSubject& subject, Entry& entry) {
    CString path;
    const bool hasPath = entry.processId != 0 && GetProcessProgramPath(entry.processId, path) && !path.IsEmpty();
    ConfirmText& text = entry.text;
    if (hasPath) {
        const int slash = path.ReverseFind('\\');
        const CString name = slash >= 0 ? path.Mid(slash + 1) : path;
        text.program.Format("%s (process %lu) asks to use a key", name.GetString(),
                            static_cast<unsigned long>(entry.processId));
        text.path = path;
    } else if (entry.processId != 0) {
        text.program.Format("A program (process %lu) asks to use a key", static_cast<unsigned long>(entry.processId));
        text.path = "(its path could not be read)";
    } else {
        text.program = "An unknown program asks to use a key";
        text.path = "(its process could not be found)";
    }
    text.channel = ChannelName(question.clientKind ? question.clientKind : "");
    const CString comment = Printable(subject.comment);
    text.key = "Key: " + (comment.IsEmpty() ? CString("(no comment)") : comment);
    if (!subject.keyType.IsEmpty()) text.key += " (" + subject.keyType + ")";
    text.fingerprint = subject.fingerprint;
    text.canRemember = entry.hasStartTime;
}

bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A WM_COPYDATA request's wait: the dialogs ahead of it and its own, their
// outcomes handed out in order, until it is decided. Handles no message.
void AwaitDecision(Entry* entry, HANDLE stop) {
    while (!entry->decided) {
        HANDLE handles[2];
        DWORD count = 0;
        if (stop) handles[count++] = stop;
        if (g_prompt) handles[count++] = g_prompt->Done();
        DWORD wait = count ? WaitForMultipleObjects(count, handles, FALSE, kLockPollMs) : WAIT_TIMEOUT;
        if (wait == WAIT_FAILED || (stop && wait == WAIT_OBJECT_0)) {
            EndConfirmations();
        } else if (wait == WAIT_TIMEOUT) {
            if (!DatabaseOpen()) ConfirmWorkspaceLocked();
            if (!entry->decided && !g_prompt) StartNext();
        } else {
            OnPromptDone();
        }
    }
}
}  // namespace

int ConfirmKeyUse(const AgentSettings&, const ConfirmQuestion& question, CRequestWaiter* waiter, HANDLE stop) {
    if (!question.request || question.length <= 0) return 1;
    KeyUseSubject subject;
    if (!GetAgentCore()->RequestNeedsConfirmation(question.request, question.length, &subject)) return 1;
    if (Signalled(stop) || !MakeQueueWindow()) return 0;
    Entry* entry = new Entry();
    entry->processId = question.processId;
    if (question.mappingName) FindRequestingProcess(question.mappingName, entry->processId);
    entry->hasStartTime = GetProcessStartTime(entry->processId, entry->startTime) != 0;
    if (Approved(*entry)) {
        delete entry;
        return 1;
    }
    DescribeRequest(question, subject, *entry);
    entry->waiter = waiter;
    if (waiter) entry->request.assign(question.request, question.request + question.length);
    const bool synchronous = waiter == nullptr;
    if (synchronous) g_synchronous.push_back(entry);
    g_queue.push_back(entry);
    g_adding = entry;
    StartNext();
    g_adding = nullptr;
    if (!entry->decided && synchronous) AwaitDecision(entry, stop);
    if (!entry->decided) return kConfirmLater;
    const bool allowed = entry->allowed;
    if (synchronous) g_synchronous.erase(std::find(g_synchronous.begin(), g_synchronous.end(), entry));
    delete entry;
    return allowed ? 1 : 0;
}

void ForgetConfirmWaiter(CRequestWaiter* waiter) {
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        Entry* entry = *it;
        if (entry->waiter != waiter) continue;
        if (it == g_queue.begin() && g_prompt) {
            // Its dialog closes; the next one comes when it has gone.
            entry->waiter = nullptr;
            g_prompt->Cancel();
        } else {
            g_queue.erase(it);
            delete entry;
        }
        return;
    }
}

void EndConfirmations() {
    if (g_prompt) {
        // The dialog goes before anything is answered: none is left behind.
        g_prompt->Cancel();
        WaitForSingleObject(g_prompt->Done(), kPromptEndMs);
        g_prompt->Release();
        g_prompt = nullptr;
    }
    std::deque<Entry*> waiting;
    waiting.swap(g_queue);
    PollTimer(false);
    for (Entry* entry : waiting) DecideOrDrop(entry, false, IsSynchronous(entry));
}

void StopConfirmations() {
    ForgetProgramApprovals();
    EndConfirmations();
    if (g_window) DestroyWindow(g_window);
    g_window = nullptr;
}

void ConfirmWorkspaceLocked() {
    ForgetProgramApprovals();
    EndConfirmations();
}

void ForgetProgramApprovals() {
    std::lock_guard<CSlimLock> lock(g_approvalsLock);
    g_approvals.clear();
}
