// What the connections of the Cygwin/MSYS emulation report to and are
// answered by: the agent window, which keeps the list of open connections.
// Everything runs on the agent thread.
#ifndef KEYFERRY_CYGWIN_CYGWIN_REQUEST_HANDLER_H
#define KEYFERRY_CYGWIN_CYGWIN_REQUEST_HANDLER_H

class CCygwinClientSocket;

class CCygwinRequestHandler {
public:
    // Answers what an established connection has: its requests, in order,
    // each after the notification step.
    virtual void AnswerCygwinRequest(CCygwinClientSocket& connection) = 0;
    // A connection tells of its creation and of its destruction.
    virtual void AddCygwinClient(CCygwinClientSocket* connection) = 0;
    virtual void RemoveCygwinClient(CCygwinClientSocket* connection) = 0;

protected:
    ~CCygwinRequestHandler() = default;
};

#endif
