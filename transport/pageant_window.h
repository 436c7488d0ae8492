// CPageantWnd: the agent's hidden top-level window of class and title
// "Pageant", the one PuTTY-family clients look for. It lives on the agent
// thread, holds the settings in force for its lifetime (read once, when it
// is made) and handles WM_COPYDATA and WM_CLOSE.
#ifndef KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H
#define KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H

#include "agent_settings.h"
#include "frame_wnd.h"

inline constexpr char kPageantWindowClass[] = "Pageant";
inline constexpr char kPageantWindowTitle[] = "Pageant";

class CPageantWnd : public CFrameWnd, public AgentSettings {
public:
    // Reads the settings (LoadAgentSettings).
    CPageantWnd();

    // Registers the class and creates the window, disabled, hidden, of no
    // size at 100,100. FALSE when the system refuses; the object is then
    // not deleted by the framework.
    BOOL CreateHidden();
    // Starts the Cygwin/MSYS socket emulation when the settings ask for it.
    void StartCygwinListener();
    // The step every request of either channel passes before it is
    // answered. clientKind is "putty" or "cygwin"; programPath is the
    // requesting program's path or empty. Nonzero: answer the request.
    // May show a balloon or the host's unlock dialog and wait for it.
    BOOL NotifyRequest(const char* clientKind, const char* programPath);

protected:
    // Quits the thread's message loop, then closes the frame (the window
    // goes, the object deletes itself, the thread forgets its main window).
    void OnClose() override;
    // An agent request of the Windows channel: 1 when answered, else 0.
    BOOL OnCopyData(HWND from, COPYDATASTRUCT* data) override;
    // Lets the window keep the empty size it was created with: a top-level
    // frame would otherwise be given the system's minimum tracking size.
    void OnGetMinMaxInfo(MINMAXINFO* info) override;
};

#endif
