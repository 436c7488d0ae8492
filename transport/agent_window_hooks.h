// What the agent window asks of the plug-in around it: its settings, and
// the step every request passes before it is answered (balloons, the host's
// unlock dialog). The plug-in hands them to the agent thread, which gives
// them to each window it makes; both run on the agent thread.
#ifndef KEYFERRY_TRANSPORT_AGENT_WINDOW_HOOKS_H
#define KEYFERRY_TRANSPORT_AGENT_WINDOW_HOOKS_H

#include "channel/agent_settings.h"
#include "framework/win32.h"

struct AgentWindowHooks {
    // Fills the settings in force for one window's lifetime, as the window
    // is made.
    void (*loadSettings)(AgentSettings& settings);
    // clientKind is "putty", "cygwin" or "openssh"; programPath is the
    // requesting program's path or empty; request (length bytes, framing
    // included) is a copy of the request when the channel has it before
    // the step, else null (it names the key a balloon shows). Nonzero:
    // answer the request. May show a
    // balloon or the host's unlock dialog and wait for it, but returns 0 at
    // once when stop (a manual-reset event, or null) is or becomes
    // signalled. Handles no message meanwhile, so requests that come during
    // the wait queue up and are served in order after it.
    BOOL (*notifyRequest)(const AgentSettings& settings, const char* clientKind, const char* programPath,
                          const unsigned char* request, int length, HANDLE stop);
    // The agent thread has handled every message there was (requests that
    // queued up during a wait included); may be null.
    void (*agentIdle)();
};

#endif
