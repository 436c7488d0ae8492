// One question to the user, "may this key be used?", asked through the
// program SSH_ASKPASS names, as ssh-agent asks it: the program gets the
// prompt as its one argument and SSH_ASKPASS_PROMPT=confirm in its
// environment, and its exit status 0 allows. The agent does not wait for
// it: the program runs as a child in a process group of its own, and the
// caller's event loop watches WakeDescriptor (readable once the program has
// ended) while it serves other clients.
//
// Whatever the outcome (an answer, the time limit, the client gone, the
// agent stopping), Finish or the destructor ends the whole process group and
// reaps the program: nothing it started is left running.
#ifndef KEYFERRY_TOOLS_ASKPASS_CONFIRMATION_H
#define KEYFERRY_TOOLS_ASKPASS_CONFIRMATION_H

#include <sys/types.h>

#include "framework/base/cstring.h"

// The program to run, or null with the reason in why when a question
// cannot be asked: no SSH_ASKPASS, or neither DISPLAY nor WAYLAND_DISPLAY
// for it to show a window on.
const char* ConfirmationProgram(CString* why);

class CAskpassConfirmation {
public:
    enum State {
        kAsking,   // the program is still open
        kAllowed,  // it ended with status 0
        kRefused,  // it ended otherwise, or was ended
    };

    CAskpassConfirmation() = default;
    ~CAskpassConfirmation();  // Finish()
    CAskpassConfirmation(const CAskpassConfirmation&) = delete;
    CAskpassConfirmation& operator=(const CAskpassConfirmation&) = delete;

    // Runs program with prompt. False, with the reason in why, when it could
    // not be started (fork failed, not found, not executable); nothing is
    // left running then.
    bool Start(const char* program, const char* prompt, CString& why);

    // Whether it has ended, without waiting. Once ended, the process group is
    // ended and the program reaped, and the state stays.
    State Check();

    // Ends the question now (the time limit, the client gone): the whole
    // process group is killed and the program reaped, unless it has ended
    // already. The state is then kRefused unless it was kAllowed.
    State Finish();

    // Readable once the program has ended (a pidfd); -1 when the system has
    // none, and then the caller looks again after a short while. Valid until
    // the program is reaped.
    int WakeDescriptor() const { return m_pidfd; }

    pid_t Pid() const { return m_pid; }

private:
    // The program has ended with status: end its group, reap it, close the
    // pidfd.
    void Reap(int status);

    pid_t m_pid = 0;  // 0: nothing running
    int m_pidfd = -1;
    State m_state = kRefused;
};

#endif
