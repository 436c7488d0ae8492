// CPipeChannel: the Windows OpenSSH agent channel, a named pipe
// \\.\pipe\NAME (Keyferry_PipeName) on which Windows' ssh.exe, ssh-add.exe
// and every program using them find their agent, framed as on a Unix
// socket.
//
// Pipe I/O runs on a thread of its own, never on the agent thread, so that
// new clients connect while a request waits in the notification step:
// overlapped byte-mode instances (local clients only, the agent's user
// only in the DACL), kPipeSpareInstances of them waiting, each replaced as
// soon as it connects, never the last one closed while the channel runs.
// Each connection keeps its client in a framed-request connection; a whole
// request goes to the agent thread (a message sent with SendNotifyMessage
// to a message-only window the channel makes there, so that it takes its
// turn among WM_COPYDATA requests in the order they came), which runs the
// gate ("openssh", the client's process id) and answers it; the reply goes
// back on the same connection, the failure reply when the gate refused. The
// client's token user is checked on its first request: another user's
// connection is closed without a reply.
#ifndef KEYFERRY_PIPE_PIPE_CHANNEL_H
#define KEYFERRY_PIPE_PIPE_CHANNEL_H

#include <memory>

#include "channel/agent_channel.h"

// Instances kept waiting for clients. Under Wine a burst of 20 clients
// against one waiting instance saw many fail as "pipe busy"; with 16 none did.
constexpr int kPipeSpareInstances = 16;

struct PipeServer;

class CPipeChannel : public CAgentChannel {
public:
    CPipeChannel() = default;
    ~CPipeChannel() override;  // closes

    // With settings.m_pipeEnable, on the agent thread: checks the name,
    // probes whether another program serves it, creates the first instance
    // (FILE_FLAG_FIRST_PIPE_INSTANCE) and starts the pipe thread. False with
    // the error box's text when the name is not valid, is taken, or the pipe
    // or its thread cannot be made; nothing is served then.
    bool Start(const AgentSettings& settings, CRequestGate& gate, CString& failure) override;
    // On the agent thread: stops the pipe thread, which closes every
    // instance and connection (a request waiting in the notification step
    // gets no answer), and drops the requests not yet answered.
    void Close() override;

    // Whether the pipe is being served (for tests).
    bool IsServing() const { return m_server != nullptr; }

private:
    std::shared_ptr<PipeServer> m_server;
};

#endif
