// How keyferry-agent and keyferry-bridge learn that they are to stop:
// SIGHUP, SIGINT and SIGTERM write a byte to a stop pipe, which the
// program's poll loop watches; SIGPIPE is ignored, so that a client that
// goes away does not kill the program (its send fails instead).
#ifndef KEYFERRY_FRAMEWORK_POSIX_STOP_SIGNALS_H
#define KEYFERRY_FRAMEWORK_POSIX_STOP_SIGNALS_H

#include "framework/posix/unique_fd.h"

// A pipe (close-on-exec, non-blocking at both ends) that says "stop".
class CStopPipe {
public:
    // Opens the pipe; false when it could not be made (then IsOpen is false).
    bool Open();
    bool IsOpen() const { return m_read.IsValid(); }
    // The end to poll for POLLIN.
    int ReadEnd() const { return m_read.Get(); }
    // Says "stop"; safe in a signal handler (one write). A full pipe
    // already says it.
    void Signal() const;
    // Takes back what Signal wrote, so that the pipe can say it again.
    void Drain() const;

private:
    UniqueFd m_read;
    UniqueFd m_write;
};

// Sends SIGHUP, SIGINT and SIGTERM to onStop (which must do only what is
// safe in a signal handler) and ignores SIGPIPE.
void InstallStopSignals(void (*onStop)(int));

#endif
