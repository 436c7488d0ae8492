#include "framework/posix/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

bool CStopPipe::Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_read.Reset(ends[0]);
    m_write.Reset(ends[1]);
    return true;
}

void CStopPipe::Signal() const {
    if (!m_write.IsValid()) return;
    char byte = 1;
    ssize_t ignored = write(m_write.Get(), &byte, 1);
    (void)ignored;
}

void CStopPipe::Drain() const {
    char drain[64];
    while (m_read.IsValid() && read(m_read.Get(), drain, sizeof drain) > 0) {
    }
}

void InstallStopSignals(void (*onStop)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
