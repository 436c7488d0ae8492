/*
 * Ties the listener, the open connections and the request gate together. Start stores the gate
 * before it listens, so that connections can reach it through the channel; they enter and leave
 * the list through AddClient and RemoveClient, and Close ends whatever is left.
 */
#include "cygwin/cygwin_channel.h"

#include <algorithm>

#include "cygwin/cygwin_client_socket.h"

CCygwinChannel::CCygwinChannel() { m_listener.m_channel = this; }

CCygwinChannel::~CCygwinChannel() { Close(); }

CString CygwinStartFailureText(const char* path) {
    CString text;
    text.Format("Unable to create cygwin agent socket file %s.\n", path);
    text += "Possible Causes: (a) File exists (remove file and restart KeePass if it is not used).\n";
    text += "(b) Cannot write to file or directory.\n";
    text += "(c) Cannot create/listen socket on 127.0.0.1.\n";
    text += "Cygwin agent functionality will be disabled.";
    return text;
}

bool CCygwinChannel::Start(const AgentSettings& settings, CRequestGate& gate, CString& failure) {
    // Switched off counts as success: no error text, and the gate is not set.
    if (!settings.m_cygwinEnable) return true;
    m_gate = &gate;
    if (m_listener.Start(settings.m_sockPath)) return true;
    failure = CygwinStartFailureText(settings.m_sockPath);
    return false;
}

void CCygwinChannel::Close() {
    m_listener.Close();
    // Abandon deletes most connections at once, and none of them touches
    // the list afterwards: it is taken out first.
    std::vector<CCygwinClientSocket*> open;
    open.swap(m_clients);
    for (CCygwinClientSocket* connection : open) connection->Abandon();
    // Cleared last, because Abandon still uses the gate to withdraw a connection that waits for a
    // confirmation.
    m_gate = nullptr;
}

void CCygwinChannel::AddClient(CCygwinClientSocket* connection) { m_clients.push_back(connection); }

void CCygwinChannel::RemoveClient(CCygwinClientSocket* connection) {
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), connection), m_clients.end());
}
