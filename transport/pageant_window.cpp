#include "transport/pageant_window.h"

#include "framework/win/module_state.h"

namespace {
constexpr DWORD kPageantWindowStyle = WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_DISABLED;
static_assert(kPageantWindowStyle == 0x08EF0000, "the style PuTTY-family agents give the window");
}

CPageantWnd::CPageantWnd(const AgentWindowHooks& hooks, HANDLE stop)
    : m_hooks(hooks), m_stopEvent(stop), m_channels(MakeAgentChannels()) {
    m_hooks.loadSettings(m_settings);
}

BOOL CPageantWnd::NotifyRequest(const char* clientKind, const char* programPath, const unsigned char* request,
                                int length) {
    return m_hooks.notifyRequest(m_settings, clientKind, programPath, request, length, m_stopEvent);
}

CPageantWnd::~CPageantWnd() {
    if (m_hooks.agentStopping) m_hooks.agentStopping();
    CloseChannels();
}

BOOL CPageantWnd::CreateHidden() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = AfxGetInstanceHandle();
    windowClass.lpszClassName = kPageantWindowClass;
    if (!AfxRegisterClass(&windowClass)) return FALSE;
    RECT rect = {100, 100, 100, 100};
    if (!Create(kPageantWindowClass, kPageantWindowTitle, kPageantWindowStyle, rect)) return FALSE;
    ShowWindow(SW_HIDE);
    return TRUE;
}

void CPageantWnd::OnClose() {
    PostQuitMessage(0);
    // The frame's close would delete this object while a request further up the stack still has to
    // lower m_requestDepth in it.
    if (m_requestDepth > 0) {
        m_closePending = true;
        return;
    }
    CFrameWnd::OnClose();
}

void CPageantWnd::OnGetMinMaxInfo(MINMAXINFO* info) {
    info->ptMinTrackSize.x = 0;
    info->ptMinTrackSize.y = 0;
}
