// Starting and stopping the agent thread.
#include "plugin/agent_plugin.h"
#include "framework/base/message_box.h"
#include "transport/pageant_thread.h"
#include "transport/pageant_window.h"
#include "plugin/request_notification.h"

namespace {
// The error message below names this limit as 5 seconds, so the two change together.
constexpr DWORD kStartTimeoutMs = 5000;
}

void CAgentPlugin::StartAgentThread() {
    if (m_agentThread) StopAgentThread();  // never two agent threads at once
    // Looked up only after our own thread is stopped, so that a window of ours is not taken for
    // another agent's.
    if (FindWindowA(kPageantWindowClass, kPageantWindowTitle)) {
        ShowMessageBox(nullptr, "Pageant already running. Not enabling agent functionality",
                       "KeePass Keyferry plugin", kMbIconWarning | kMbOk);
        return;
    }
    m_agentThread = new CPageantThread(kHostAgentWindowHooks);
    // Starting from WAIT_FAILED sends a failed CreateThread down the same path as a timeout.
    DWORD wait = WAIT_FAILED;
    if (m_agentThread->CreateThread()) wait = m_agentThread->WaitUntilStarted(kStartTimeoutMs);
    if (wait != WAIT_OBJECT_0) {
        ShowMessageBox(nullptr, "Pageant Thread has been started but thread did not respond for 5 seconds.",
                       "Fatal Error", kMbIconError | kMbOk);
        StopAgentThread();
        return;
    }
    m_agentEnabled = 1;
}

int CAgentPlugin::StopAgentThread() {
    if (!m_agentThread) return 0;
    // The thread must have ended before its object is deleted, so Terminate is the fallback when
    // CloseAndWait fails.
    if (!m_agentThread->CloseAndWait()) m_agentThread->Terminate();
    delete m_agentThread;
    m_agentThread = nullptr;
    m_agentEnabled = 0;
    return 1;
}
