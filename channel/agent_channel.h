// CAgentChannel: one way for clients to reach the agent besides the hidden
// window's own WM_COPYDATA path (the Cygwin/MSYS emulation, the Windows
// OpenSSH pipe). The agent window holds its channels behind this interface:
// it starts each from its settings when the agent starts and closes each
// when it stops. All of it runs on the agent thread. A channel hands its
// requests to the agent thread as sent messages (a socket's events through
// CAsyncSocket's relay, the pipe's requests by SendNotifyMessage), never as
// posted ones: the thread then takes the requests of every channel, the
// window's WM_COPYDATA included, in the one order they came in.
#ifndef KEYFERRY_CHANNEL_AGENT_CHANNEL_H
#define KEYFERRY_CHANNEL_AGENT_CHANNEL_H

#include "channel/agent_settings.h"
#include "framework/base/cstring.h"
#include "channel/request_gate.h"

class CAgentChannel {
public:
    virtual ~CAgentChannel() = default;

    // Starts serving when settings ask for it, each request through gate
    // (which outlives the channel until Close). True when it serves or the
    // settings leave it off; false when it cannot, with failure holding the
    // text of the message box the window shows (the channel shows nothing
    // itself: the box's message loop may see the window go).
    virtual bool Start(const AgentSettings& settings, CRequestGate& gate, CString& failure) = 0;
    // Stops serving and ends every connection; none of them reaches the gate
    // afterwards. A channel may be started again after Close.
    virtual void Close() = 0;
};

#endif
