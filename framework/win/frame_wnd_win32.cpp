#include "framework/win/frame_wnd.h"

#include "framework/win/module_state.h"
#include "framework/win/win_thread.h"

namespace {
// The object whose window the calling thread is creating right now.
thread_local CWnd* t_creatingWindow = nullptr;
// The message the calling thread is handling, for Default(). Kept here and
// not in the object, because a handler may delete its own object (a frame
// closing itself) before the dispatch returns.
struct CurrentMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
thread_local CurrentMessage t_currentMessage = {0, 0, 0};
const char kObjectProperty[] = "KeyferryWindowObject";
}  // namespace

BOOL AfxRegisterClass(WNDCLASSA* windowClass) {
    WNDCLASSA existing;
    if (GetClassInfoA(windowClass->hInstance, windowClass->lpszClassName, &existing)) return TRUE;
    return RegisterClassA(windowClass) != 0;
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (m_hWnd) {
        HWND window = m_hWnd;
        Detach();  // the handlers of a half-destroyed object must not run
        ::DestroyWindow(window);
    }
}

CWnd* CWnd::FromHandlePermanent(HWND window) { return static_cast<CWnd*>(GetPropA(window, kObjectProperty)); }

void CWnd::Attach(HWND window) {
    m_hWnd = window;
    SetPropA(window, kObjectProperty, this);
    m_previousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
}

void CWnd::Detach() {
    if (!m_hWnd) return;
    if (m_previousProc) SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previousProc));
    RemovePropA(m_hWnd, kObjectProperty);
    CWinThread* thread = AfxGetThread();
    if (thread && thread->m_pMainWnd == this) thread->m_pMainWnd = nullptr;
    m_hWnd = nullptr;
}

LRESULT CALLBACK CWnd::CreationHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && t_creatingWindow) {
        CWnd* object = t_creatingWindow;
        t_creatingWindow = nullptr;  // only the window being created, not the ones it creates
        object->Attach(reinterpret_cast<HWND>(wParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU menu, void* param) {
    if (m_hWnd) return FALSE;
    HHOOK hook = SetWindowsHookExA(WH_CBT, &CWnd::CreationHook, nullptr, GetCurrentThreadId());
    if (!hook) return FALSE;
    t_creatingWindow = this;
    m_creating = true;
    HWND window = CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu,
                                  AfxGetInstanceHandle(), param);
    m_creating = false;
    t_creatingWindow = nullptr;
    UnhookWindowsHookEx(hook);
    if (!window) {
        m_hWnd = nullptr;  // a refused creation has already sent WM_NCDESTROY
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CALLBACK CWnd::AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* object = FromHandlePermanent(window);
    if (!object) return DefWindowProcA(window, message, wParam, lParam);
    CurrentMessage saved = t_currentMessage;
    t_currentMessage = {message, wParam, lParam};
    LRESULT result = object->WindowProc(message, wParam, lParam);
    t_currentMessage = saved;
    // Only WM_NCDESTROY may still touch the object: after any other message
    // it may be gone.
    if (message == WM_NCDESTROY) {
        object->Detach();
        if (!object->m_creating) object->PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::Default() {
    WNDPROC previous = m_previousProc ? m_previousProc : DefWindowProcA;
    return CallWindowProcA(previous, m_hWnd, t_currentMessage.message, t_currentMessage.wParam,
                           t_currentMessage.lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_COPYDATA:
            return OnCopyData(reinterpret_cast<HWND>(wParam), reinterpret_cast<COPYDATASTRUCT*>(lParam));
        case WM_GETMINMAXINFO:
            OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam));
            return 0;
        default:
            return Default();
    }
}

void CWnd::OnClose() { Default(); }

BOOL CWnd::OnCopyData(HWND, COPYDATASTRUCT*) { return static_cast<BOOL>(Default()); }

void CWnd::OnGetMinMaxInfo(MINMAXINFO*) { Default(); }

BOOL CFrameWnd::Create(const char* className, const char* title, DWORD style, const RECT& rect, CWnd* parent,
                       const char*, DWORD exStyle) {
    return CreateEx(exStyle, className, title, style, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr, nullptr);
}

void CFrameWnd::OnClose() { DestroyWindow(); }

void CFrameWnd::PostNcDestroy() { delete this; }
