// What the agent window asks of the plug-in around it: its settings, and
// the steps every request passes before it is answered (balloons, the
// host's unlock dialog; then the confirmation of a key that asks before
// use). The plug-in hands them to the agent thread, which gives them to
// each window it makes; all of them run on the agent thread.
#ifndef KEYFERRY_TRANSPORT_AGENT_WINDOW_HOOKS_H
#define KEYFERRY_TRANSPORT_AGENT_WINDOW_HOOKS_H

#include <cstdint>

#include "channel/agent_settings.h"
#include "channel/request_gate.h"
#include "framework/win/win32.h"

// A request that passed the notification step, for the confirmation step.
struct ConfirmQuestion {
    const char* clientKind;        // "putty", "cygwin" or "openssh"
    uint32_t processId;            // the client's process, 0 when not known yet
    const char* mappingName;       // WM_COPYDATA: the client's mapping, which finds its process; else null
    const unsigned char* request;  // the request (length bytes, framing included), or null
    int length;
};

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
    // The confirmation step after notifyRequest let a request through, as
    // CRequestGate::ConfirmRequest says (stop ends a wait without a waiter
    // at once, refused). May be null: nothing is confirmed.
    int (*confirmRequest)(const AgentSettings& settings, const ConfirmQuestion& question, CRequestWaiter* waiter,
                          HANDLE stop);
    // CRequestGate::ForgetWaiter; may be null (with confirmRequest).
    void (*forgetWaiter)(CRequestWaiter* waiter);
    // The window goes: every request waiting for a confirmation is refused,
    // its dialog closed. May be null.
    void (*agentStopping)();
};

#endif
