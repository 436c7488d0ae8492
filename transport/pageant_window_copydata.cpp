// Agent requests of the Windows channel (WM_COPYDATA).
#include <cstring>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "framework/memory.h"
#include "transport/mapped_request.h"
#include "transport/pageant_window.h"
#include "pipe/process_sids.h"
#include "transport/requesting_program.h"
#include "framework/scoped_count.h"
#include "framework/win_handle.h"

namespace {

// The dwData of an agent request.
constexpr ULONG_PTR kAgentCopyDataId = 0x804E50BA;

// A copy of the sign request (or SSH-1 challenge) in the client's mapping,
// for the confirmation step to ask about its key and the notification step
// to name it: its length (0 for any other request, and when the
// mapping cannot be read as it will be answered; an add request's private
// key is never copied). The client may change the view meanwhile: the
// approval is of the copy, so a changed request is refused its key.
int CopyMappedKeyUse(const char* mappingName, unsigned char (&copy)[kAgentMaxMessageLength]) {
    KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
    if (!mapping || !MappingOwnerIsAccepted(mapping.Get())) return 0;
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));  // as answered: read-write
    if (!view) return 0;
    const int capacity = MappedRequestCapacity(view.Get());
    if (capacity < 5) return 0;
    const unsigned char type = static_cast<const unsigned char*>(view.Get())[4];
    if (type != kSsh2SignRequest && type != kSsh1RsaChallenge) return 0;
    std::memcpy(copy, view.Get(), static_cast<size_t>(capacity));
    return capacity;
}

}  // namespace

BOOL CPageantWnd::OnCopyData(HWND, COPYDATASTRUCT* data) {
    // A close that comes meanwhile waits for the requests under way.
    ScopedCount underWay(m_requestDepth);
    return AnswerCopyData(data);
}

BOOL CPageantWnd::AnswerCopyData(COPYDATASTRUCT* data) {
    if (!data || data->dwData != kAgentCopyDataId) return 0;
    if (data->cbData == 0 || !data->lpData) return 0;
    const char* mappingName = static_cast<const char*>(data->lpData);
    if (mappingName[data->cbData - 1] != '\0') return 0;

    CString programPath;
    // A key's use is copied for the confirmation step (which asks when the
    // key wants it) and for the balloons.
    unsigned char request[kAgentMaxMessageLength];
    const int requestLength = CopyMappedKeyUse(mappingName, request);
    if (m_settings.m_balloonInfo || m_settings.m_balloonReq) FindRequestingProgram(mappingName, programPath);
    const unsigned char* seen = requestLength > 0 ? request : nullptr;
    BOOL allowed = NotifyRequest("putty", programPath, seen, requestLength);
    if (allowed) {
        // The sender waits in its SendMessage meanwhile.
        ConfirmQuestion question = {"putty", 0, mappingName, seen, requestLength};
        allowed = Confirm(question, nullptr) == 1;
    }
    BOOL answered = 0;
    if (allowed) {
        KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
        if (mapping && MappingOwnerIsAccepted(mapping.Get())) {
            MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
            if (view) answered = AnswerMappedRequest(view.Get()) ? 1 : 0;
        }
    }
    WipeMemory(request, sizeof request);
    return answered;
}
