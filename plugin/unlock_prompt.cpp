#include "plugin/unlock_prompt.h"

#include <mutex>

#include "framework/win/slim_lock.h"
#include "framework/win/win_handle.h"
#include "plugin/tray_balloon.h"

namespace {
// The prompt under way (holding a reference), guarded by g_currentLock,
// which is held only to read or change it.
CUnlockPrompt* g_current = nullptr;
CSlimLock g_currentLock;
}  // namespace

CUnlockPrompt::CUnlockPrompt(HWND hostWindow, BOOL withBalloon, const char* balloonText, HWND restoreForeground)
    : m_hostWindow(hostWindow), m_withBalloon(withBalloon), m_balloonText(balloonText),
      m_restoreForeground(restoreForeground) {}

CUnlockPrompt* CUnlockPrompt::Start(HWND hostWindow, BOOL withBalloon, const char* balloonText,
                                    HWND restoreForeground) {
    CUnlockPrompt* prompt = new CUnlockPrompt(hostWindow, withBalloon, balloonText, restoreForeground);
    if (!prompt->m_done.IsValid() || !prompt->m_cancel.IsValid()) {
        prompt->Release();
        return nullptr;
    }
    prompt->AddRef();  // the thread's
    {
        std::lock_guard<CSlimLock> lock(g_currentLock);
        if (g_current) g_current->Release();  // one that is ending: its thread lets go of nothing more
        prompt->AddRef();
        g_current = prompt;
    }
    // Nobody waits for the thread by its handle: it goes at once.
    KernelHandle thread(CreateThread(nullptr, 0, &CUnlockPrompt::ThreadEntry, prompt, 0, nullptr));
    if (!thread) {
        prompt->Finish();
        prompt->Release();
        return nullptr;
    }
    return prompt;
}

CUnlockPrompt* CUnlockPrompt::Current() {
    std::lock_guard<CSlimLock> lock(g_currentLock);
    if (g_current) g_current->AddRef();
    return g_current;
}

void CUnlockPrompt::Finish() {
    {
        std::lock_guard<CSlimLock> lock(g_currentLock);
        if (g_current == this) {
            g_current = nullptr;
            Release();
        }
    }
    // After it is no longer current: a request that sees it done and comes
    // again finds no prompt under way.
    m_done.SetEvent();
    Release();  // the thread's
}

void CUnlockPrompt::AddRef() { InterlockedIncrement(&m_references); }

void CUnlockPrompt::Release() {
    if (InterlockedDecrement(&m_references) == 0) delete this;
}

DWORD WINAPI CUnlockPrompt::ThreadEntry(void* self) {
    // The module stays loaded until this thread has left its code, even if
    // the host releases the plug-in while the user still has the dialog.
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&CUnlockPrompt::ThreadEntry),
                       &module);
    CUnlockPrompt* prompt = static_cast<CUnlockPrompt*>(self);
    prompt->Run();
    prompt->Finish();
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

void CUnlockPrompt::Run() {
    CTrayBalloon balloon(m_hostWindow);
    bool unlock = true;
    if (m_withBalloon) {
        // A click asks the host at once, whether or not it is still locked.
        unlock = balloon.ShowAndWait(m_balloonText, "KeePass password required", kUnlockBalloonMs, kBalloonInfoIcon,
                                     m_cancel.Handle()) != 0;
    }
    if (unlock && m_cancel.Wait(0) != WAIT_OBJECT_0) balloon.UnlockWorkspace();
    if (m_restoreForeground) SetForegroundWindow(m_restoreForeground);
}
