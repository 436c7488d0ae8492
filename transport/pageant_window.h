// CPageantWnd: the agent's hidden top-level window of class and title
// "Pageant", the one PuTTY-family clients look for. It lives on the agent
// thread, holds the settings in force for its lifetime (read once, when it
// is made, through the plug-in's hooks) and handles WM_COPYDATA and WM_CLOSE.
// Its other channels (channel/agent_channel.h) reach the agent through it as
// their request gate.
#ifndef KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H
#define KEYFERRY_TRANSPORT_PAGEANT_WINDOW_H

#include <memory>
#include <vector>

#include "channel/agent_channel.h"
#include "channel/agent_settings.h"
#include "transport/agent_window_hooks.h"
#include "framework/win/frame_wnd.h"
#include "channel/request_gate.h"

inline constexpr char kPageantWindowClass[] = "Pageant";
inline constexpr char kPageantWindowTitle[] = "Pageant";

class CPageantWnd : public CFrameWnd, public CRequestGate {
public:
    // Reads the settings through hooks.loadSettings and makes the channels
    // (MakeAgentChannels), not started yet. stop (not owned, may be null) is
    // the agent thread's stop event, handed to the notification step.
    explicit CPageantWnd(const AgentWindowHooks& hooks, HANDLE stop = nullptr);
    // Refuses what waits for a confirmation (hooks.agentStopping), then
    // closes every channel: their connections end and never reach this
    // window again.
    ~CPageantWnd() override;

    // Registers the class and creates the window, disabled, hidden, of no
    // size at 100,100. FALSE when the system refuses; the object is then
    // not deleted by the framework.
    BOOL CreateHidden();
    // Starts each channel from the settings; each failure is reported in a
    // message box once all have started (whose loop may destroy this
    // window: nothing of it is touched afterwards).
    void StartChannels();
    // Closes every channel.
    void CloseChannels();
    // The step every request of every channel passes before it is
    // answered: hooks.notifyRequest with the window's settings. request
    // (length bytes) is the request when the channel has it, or null.
    BOOL NotifyRequest(const char* clientKind, const char* programPath, const unsigned char* request = nullptr,
                       int length = 0);

    // The gate of the stream channels: the program of processId is looked
    // up only when a balloon setting is on; then NotifyRequest. The request
    // counts as under way (m_requestDepth) meanwhile.
    int LetRequestThrough(const char* clientKind, uint32_t processId) override;
    int LetRequestThrough(const char* clientKind, uint32_t processId, const unsigned char* request,
                          int length) override;
    // hooks.confirmRequest (1 without it); the window stays meanwhile.
    int ConfirmRequest(const char* clientKind, uint32_t processId, const unsigned char* request, int length,
                       CRequestWaiter* waiter) override;
    int Confirm(const ConfirmQuestion& question, CRequestWaiter* waiter);
    void ForgetWaiter(CRequestWaiter* waiter) override;
    // CAgentCore::AnswerRequest of the process's agent object.
    RequestAnswerFunction AnswerFunction(void** context) override;
    // The same for a stream connection, with its session bindings.
    ConnectionAnswerFunction ConnectionAnswer(void** context) override;

protected:
    // Quits the thread's message loop, then closes the frame (the window
    // goes, the object deletes itself, the thread forgets its main window).
    // A close that comes while requests are under way (inside a call that
    // handles messages) only quits the loop: the window goes with the
    // thread's end, after they have returned.
    void OnClose() override;
    // An agent request of the Windows channel: 1 when answered, else 0.
    // Its sender waits for the return, so nothing else is served in it:
    // the other channels' requests come as sent messages too and are taken
    // in their turn once it has returned.
    BOOL OnCopyData(HWND from, COPYDATASTRUCT* data) override;
    BOOL AnswerCopyData(COPYDATASTRUCT* data);
    // Lets the window keep the empty size it was created with: a top-level
    // frame would otherwise be given the system's minimum tracking size.
    void OnGetMinMaxInfo(MINMAXINFO* info) override;

public:
    AgentWindowHooks m_hooks;
    HANDLE m_stopEvent;
    // Requests of any channel in their notification step or being answered
    // now: more than one when one came in while another waited inside a call
    // that handles messages.
    int m_requestDepth = 0;
    bool m_closePending = false;  // closed while requests were under way
    AgentSettings m_settings;
    std::vector<std::unique_ptr<CAgentChannel>> m_channels;
};

// The window's channels besides WM_COPYDATA, in the order they start: the
// Cygwin/MSYS emulation, the Windows OpenSSH pipe. A new channel is added
// here (pageant_window_channels.cpp).
std::vector<std::unique_ptr<CAgentChannel>> MakeAgentChannels();

#endif
