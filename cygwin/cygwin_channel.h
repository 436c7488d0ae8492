// CCygwinChannel: the Cygwin/MSYS socket emulation as one of the agent
// window's channels: the listener with its socket file, and the
// connections it accepted (each owns itself; the channel only knows them so
// that it can end them when it closes). Everything runs on the agent thread.
#ifndef KEYFERRY_CYGWIN_CYGWIN_CHANNEL_H
#define KEYFERRY_CYGWIN_CYGWIN_CHANNEL_H

#include <vector>

#include "channel/agent_channel.h"
#include "cygwin/cygwin_listen_socket.h"

class CCygwinClientSocket;

class CCygwinChannel : public CAgentChannel {
public:
    CCygwinChannel();
    // Closes: the listener and its socket file go, the connections end.
    ~CCygwinChannel() override;

    // With settings.m_cygwinEnable: writes the socket file at
    // settings.m_sockPath and listens. False (failure: the text of the
    // emulation's error box) when that fails; nothing listens then.
    bool Start(const AgentSettings& settings, CRequestGate& gate, CString& failure) override;
    // Stops listening, deletes the socket file and abandons every connection
    // still open.
    void Close() override;

    // The gate while started; null before Start and after Close.
    CRequestGate* Gate() const { return m_gate; }
    // The connections tell of their creation and their destruction.
    void AddClient(CCygwinClientSocket* connection);
    void RemoveClient(CCygwinClientSocket* connection);
    // The connections open now.
    size_t ClientCount() const { return m_clients.size(); }

    CCygwinListenSocket m_listener;

private:
    CRequestGate* m_gate = nullptr;
    std::vector<CCygwinClientSocket*> m_clients;  // not owned: each connection owns itself
};

// The emulation's error box text for a socket file at path that could not
// be made.
CString CygwinStartFailureText(const char* path);

#endif
