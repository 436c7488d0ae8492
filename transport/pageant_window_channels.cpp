// The agent window's channels besides WM_COPYDATA: making, starting and
// closing them, and the gate their connections pass.
#include "agent/agent_core.h"
#include "cygwin/cygwin_channel.h"
#include "framework/base/message_box.h"
#include "transport/pageant_window.h"
#include "pipe/pipe_channel.h"
#include "transport/requesting_program.h"
#include "transport/use_approval.h"
#include "framework/base/scoped_count.h"

namespace {
int AnswerWithAgentCore(void*, unsigned char* buffer, int capacity) {
    return GetAgentCore()->AnswerRequest(buffer, capacity, TakeApproval(buffer, capacity));
}
int AnswerOnConnection(void*, unsigned char* buffer, int capacity, CAgentConnection& connection) {
    return GetAgentCore()->AnswerRequest(buffer, capacity, connection, TakeApproval(buffer, capacity));
}
}  // namespace

std::vector<std::unique_ptr<CAgentChannel>> MakeAgentChannels() {
    std::vector<std::unique_ptr<CAgentChannel>> channels;
    channels.emplace_back(new CCygwinChannel());
    channels.emplace_back(new CPipeChannel());
    return channels;
}

void CPageantWnd::StartChannels() {
    std::vector<CString> failures;
    for (auto& channel : m_channels) {
        CString failure;
        if (!channel->Start(m_settings, *this, failure)) failures.push_back(failure);
    }
    // A box's loop may see this window destroyed: only the local copies are
    // touched from here on.
    for (const CString& failure : failures)
        ShowMessageBox(nullptr, failure, "KeePass Keyferry plugin", kMbIconError | kMbOk);
}

void CPageantWnd::CloseChannels() {
    for (auto& channel : m_channels) channel->Close();
}

int CPageantWnd::LetRequestThrough(const char* clientKind, uint32_t processId) {
    return LetRequestThrough(clientKind, processId, nullptr, 0);
}

int CPageantWnd::LetRequestThrough(const char* clientKind, uint32_t processId, const unsigned char* request,
                                   int length) {
    // The window stays (a close waits) while the request is under way.
    ScopedCount underWay(m_requestDepth);
    CString programPath;
    if ((m_settings.m_balloonInfo || m_settings.m_balloonReq) && processId != 0)
        GetProcessProgramPath(processId, programPath);
    return NotifyRequest(clientKind, programPath, request, length);
}

int CPageantWnd::ConfirmRequest(const char* clientKind, uint32_t processId, const unsigned char* request,
                                int length, CRequestWaiter* waiter) {
    ConfirmQuestion question = {clientKind, processId, nullptr, request, length};
    return Confirm(question, waiter);
}

int CPageantWnd::Confirm(const ConfirmQuestion& question, CRequestWaiter* waiter) {
    if (!m_hooks.confirmRequest) return 1;
    ScopedCount underWay(m_requestDepth);
    const int confirmed = m_hooks.confirmRequest(m_settings, question, waiter, m_stopEvent);
    // Answered next, with the user's approval when its key asks.
    if (confirmed == 1) ApproveNextAnswer(question.request, question.length);
    return confirmed;
}

void CPageantWnd::ForgetWaiter(CRequestWaiter* waiter) {
    if (m_hooks.forgetWaiter) m_hooks.forgetWaiter(waiter);
}

RequestAnswerFunction CPageantWnd::AnswerFunction(void** context) {
    *context = nullptr;
    return &AnswerWithAgentCore;
}

ConnectionAnswerFunction CPageantWnd::ConnectionAnswer(void** context) {
    *context = nullptr;
    return &AnswerOnConnection;
}
