// The Cygwin/MSYS socket emulation on the agent window: starting the
// listener, answering established connections, ending them with the window.
#include <algorithm>

#include "async_socket.h"
#include "cygwin_client_socket.h"
#include "message_box.h"
#include "pageant_window.h"
#include "requesting_program.h"
#include "scoped_count.h"

void CPageantWnd::StartCygwinListener() {
    if (!m_settings.m_cygwinEnable) return;
    if (m_cygwinListener.Start(m_settings.m_sockPath)) return;
    CString text;
    text.Format("Unable to create cygwin agent socket file %s.\n", m_settings.m_sockPath.GetString());
    text += "Possible Causes: (a) File exists (remove file and restart KeePass if it is not used).\n";
    text += "(b) Cannot write to file or directory.\n";
    text += "(c) Cannot create/listen socket on 127.0.0.1.\n";
    text += "Cygwin agent functionality will be disabled.";
    // The box's loop may see this window destroyed: it is the last step.
    ShowMessageBox(nullptr, text, "KeePass Keyferry plugin", kMbIconError | kMbOk);
}

void CPageantWnd::ServeWaitingCygwinClients() {
    if (!m_settings.m_cygwinEnable) return;
    // Only when notifications are queued: otherwise nothing waits.
    if (!(HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE)) return;
    AfxSocketServeReady();
}

void CPageantWnd::AnswerCygwinRequest(CCygwinClientSocket& connection) {
    // The window stays (a close waits) while the request is under way.
    ScopedCount underWay(m_requestDepth);
    while (connection.HasWork()) {
        if (!connection.HeadNotified()) {
            CString programPath;
            if (m_settings.m_balloonInfo || m_settings.m_balloonReq) GetProcessProgramPath(connection.m_peerPid, programPath);
            BOOL answer = NotifyRequest("cygwin", programPath);
            // A window destroyed meanwhile has abandoned the connection, so
            // an ended connection means: nothing more of this object.
            if (connection.IsEnded()) return;
            if (!answer) {
                connection.Disconnect();  // the request stays unread
                return;
            }
            connection.SetHeadNotified();
        }
        connection.ServeNotified();
    }
}

void CPageantWnd::AddCygwinClient(CCygwinClientSocket* connection) { m_cygwinClients.push_back(connection); }

void CPageantWnd::RemoveCygwinClient(CCygwinClientSocket* connection) {
    m_cygwinClients.erase(std::remove(m_cygwinClients.begin(), m_cygwinClients.end(), connection),
                          m_cygwinClients.end());
}

void CPageantWnd::CloseCygwinClients() {
    // Abandon deletes most connections at once, and none of them touches
    // the list afterwards: it is taken out first.
    std::vector<CCygwinClientSocket*> open;
    open.swap(m_cygwinClients);
    for (CCygwinClientSocket* connection : open) connection->Abandon();
}
