// CWnd and CFrameWnd: window objects whose messages reach virtual member
// handlers.
//
// A window created through CWnd::CreateEx is routed to its object from its
// first message on: a creation hook on the calling thread puts the one
// framework window procedure in front of the class's procedure before
// WM_GETMINMAXINFO and WM_NCCREATE. That procedure finds the object and
// calls WindowProc, which dispatches to the handlers below; whatever a
// handler leaves alone goes to the class's procedure (Default).
//
// Objects belong to the thread that created their window; all handlers run
// there.
#ifndef KEYFERRY_FRAMEWORK_WIN_FRAME_WND_H
#define KEYFERRY_FRAMEWORK_WIN_FRAME_WND_H

#include "framework/win/win32.h"

// Registers a window class in the current module unless a class of that
// name is already registered there. The class's procedure may be anything
// (DefWindowProcA will do): windows created through CWnd::CreateEx are
// routed to their objects regardless.
BOOL AfxRegisterClass(WNDCLASSA* windowClass);

class CWnd {
public:
    CWnd();
    // Destroys a window still attached (without calling its handlers).
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Creates the window with the current module's instance handle. False
    // when the system refuses; the object then has no window and is not
    // deleted (even by CFrameWnd).
    BOOL CreateEx(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menu, void* param = nullptr);
    BOOL DestroyWindow();
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to a window of this framework copy, or null.
    static CWnd* FromHandlePermanent(HWND window);

    HWND m_hWnd = nullptr;

protected:
    // Dispatches to the handlers; override to see every message.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The message being handled, passed to the class's procedure.
    LRESULT Default();

    virtual void OnClose();                                         // default: Default()
    virtual BOOL OnCopyData(HWND from, COPYDATASTRUCT* data);       // default: Default()
    virtual void OnGetMinMaxInfo(MINMAXINFO* info);                 // default: Default()
    // After the window is gone (WM_NCDESTROY handled, m_hWnd null).
    virtual void PostNcDestroy() {}

private:
    static LRESULT CALLBACK AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK CreationHook(int code, WPARAM wParam, LPARAM lParam);
    void Attach(HWND window);
    void Detach();

    WNDPROC m_previousProc = nullptr;
    bool m_creating = false;
};

// A top-level frame. Closing it destroys the window; when the window is gone
// the object deletes itself, so frames are created with new.
class CFrameWnd : public CWnd {
public:
    // rect gives left, top, right, bottom; the window is made exactly that
    // size. menuName unused (no frame of ours has a menu).
    BOOL Create(const char* className, const char* title, DWORD style, const RECT& rect, CWnd* parent = nullptr,
                const char* menuName = nullptr, DWORD exStyle = 0);

protected:
    void OnClose() override;
    void PostNcDestroy() override;
};

#endif
