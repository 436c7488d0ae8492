// CPageantWnd: the agent's hidden top-level window of class and title
// "Pageant", the one PuTTY-family clients look for. It lives on the agent
// thread, holds the settings in force for its lifetime (read once, when it
// is made, through the plug-in's hooks) and handles WM_COPYDATA and WM_CLOSE.
#ifndef KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H
#define KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H

#include <vector>

#include "agent_settings.h"
#include "agent_window_hooks.h"
#include "cygwin_listen_socket.h"
#include "cygwin_request_handler.h"
#include "frame_wnd.h"

inline constexpr char kPageantWindowClass[] = "Pageant";
inline constexpr char kPageantWindowTitle[] = "Pageant";

class CPageantWnd : public CFrameWnd, public CCygwinRequestHandler {
public:
    // Reads the settings through hooks.loadSettings. stop (not owned, may be
    // null) is the agent thread's stop event, handed to the notification
    // step.
    explicit CPageantWnd(const AgentWindowHooks& hooks, HANDLE stop = nullptr);
    // Ends the Cygwin connections still open (they never reach this window
    // again); the listener and its socket file go with the object.
    ~CPageantWnd() override;

    // Registers the class and creates the window, disabled, hidden, of no
    // size at 100,100. FALSE when the system refuses; the object is then
    // not deleted by the framework.
    BOOL CreateHidden();
    // Starts the Cygwin/MSYS socket emulation when the settings ask for it;
    // a failure is reported in a message box (whose loop may destroy this
    // window: nothing of it is touched afterwards).
    void StartCygwinListener();
    // Answers what an established Cygwin connection has: every request
    // passes NotifyRequest once ("cygwin", the program of the process id the
    // client sent, looked up only when a balloon setting is on), the first
    // of a read before its bytes are read; a refusal ends the connection
    // with the request unread. Requests are answered in order, each reply
    // sent before the next request is looked at. NotifyRequest may run a
    // message loop in which this window is destroyed; the connection then
    // has been abandoned, and nothing of the window is touched any more.
    void AnswerCygwinRequest(CCygwinClientSocket& connection) override;
    // The connections of the emulation, told by each on its creation and
    // its destruction.
    void AddCygwinClient(CCygwinClientSocket* connection) override;
    void RemoveCygwinClient(CCygwinClientSocket* connection) override;
    // Abandons every connection still open.
    void CloseCygwinClients();
    // The step every request of either channel passes before it is
    // answered: hooks.notifyRequest with the window's settings.
    BOOL NotifyRequest(const char* clientKind, const char* programPath);
    // Serves the Cygwin connections that have bytes waiting, between
    // requests of the Windows channel: those come as sent messages, which
    // the thread handles before any posted socket notification, so that a
    // client sending back to back would hold the Cygwin clients off.
    void ServeWaitingCygwinClients();

protected:
    // Quits the thread's message loop, then closes the frame (the window
    // goes, the object deletes itself, the thread forgets its main window).
    // A close that comes while requests are under way (inside a call that
    // handles messages) only quits the loop: the window goes with the
    // thread's end, after they have returned.
    void OnClose() override;
    // An agent request of the Windows channel: 1 when answered, else 0.
    // Afterwards, the Cygwin clients that have bytes waiting are served
    // (ServeWaitingCygwinClients).
    BOOL OnCopyData(HWND from, COPYDATASTRUCT* data) override;
    BOOL AnswerCopyData(COPYDATASTRUCT* data);
    // Lets the window keep the empty size it was created with: a top-level
    // frame would otherwise be given the system's minimum tracking size.
    void OnGetMinMaxInfo(MINMAXINFO* info) override;

public:
    AgentWindowHooks m_hooks;
    HANDLE m_stopEvent;
    // Requests of either channel being handled now: more than one when one
    // came in while another waited inside a call that handles messages.
    int m_requestDepth = 0;
    bool m_closePending = false;  // closed while requests were under way
    AgentSettings m_settings;
    CCygwinListenSocket m_cygwinListener;
    std::vector<CCygwinClientSocket*> m_cygwinClients;  // not owned: each connection owns itself
};

#endif
