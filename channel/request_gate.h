// What a channel's connections ask of the agent window before a request is
// answered, and what answers it. The window is the gate: it finds the
// requesting program when its settings want it, runs the notification step
// (balloons, the host's unlock dialog) and hands out the answer function.
// Called on the agent thread only.
#ifndef KEYFERRY_CHANNEL_REQUEST_GATE_H
#define KEYFERRY_CHANNEL_REQUEST_GATE_H

#include <cstdint>

#include "channel/framed_connection.h"

// A request whose answer waits for the user (the confirmation before a key
// is used), told the outcome later on the agent thread.
class CRequestWaiter {
public:
    // allowed: answer the request; else refuse it. Called once, on the
    // agent thread, from the gate's own code (never inside the channel's
    // call to ConfirmRequest); the waiter may go away inside the call.
    virtual void ConfirmDecided(bool allowed) = 0;

protected:
    ~CRequestWaiter() = default;
};

// ConfirmRequest's "the outcome comes later, through the waiter".
constexpr int kConfirmLater = -1;

class CRequestGate {
public:
    // The notification step for one request of a client of kind clientKind
    // ("cygwin", "openssh") whose process id is processId (0: unknown).
    // Nonzero: answer it. May run a nested message loop in which the gate and
    // the channel that asked are destroyed (the agent stopping): the caller
    // checks its own state before it touches anything afterwards.
    virtual int LetRequestThrough(const char* clientKind, uint32_t processId) = 0;
    // The same with the request at hand (length bytes, framing included;
    // read during the call only), so that the step can name its key.
    virtual int LetRequestThrough(const char* clientKind, uint32_t processId, const unsigned char* request,
                                  int length) {
        (void)request;
        (void)length;
        return LetRequestThrough(clientKind, processId);
    }
    // The confirmation step of a request let through (the same arguments):
    // 1 to answer it now, 0 to refuse it. When the user must be asked and
    // waiter is given, kConfirmLater: waiter->ConfirmDecided comes once the
    // user (or the end of the agent, a lock) decided, in the order the
    // requests came, unless ForgetWaiter comes first. Without a waiter the
    // call waits for the outcome itself (answering the waiters before it
    // meanwhile, but no message of the thread).
    virtual int ConfirmRequest(const char* clientKind, uint32_t processId, const unsigned char* request, int length,
                               CRequestWaiter* waiter) {
        (void)clientKind;
        (void)processId;
        (void)request;
        (void)length;
        (void)waiter;
        return 1;
    }
    // The waiter goes (its client left): it is told nothing more.
    virtual void ForgetWaiter(CRequestWaiter* waiter) { (void)waiter; }
    // The function (and its context) that answers requests let through; it
    // stays valid after the gate is gone.
    virtual RequestAnswerFunction AnswerFunction(void** context) = 0;
    // The same taking the connection's agent state; null (the default) when
    // the gate has none, and AnswerFunction answers.
    virtual ConnectionAnswerFunction ConnectionAnswer(void** context) {
        *context = nullptr;
        return nullptr;
    }

protected:
    ~CRequestGate() = default;
};

#endif
