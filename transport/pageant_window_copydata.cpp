// Agent requests of the Windows channel (WM_COPYDATA).
#include <cstring>

#include "agent/agent_core.h"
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

// A copy of the request in the client's mapping, for the notification
// step to name its key: its length (0 when the mapping cannot be read as
// it will be answered). The client may change the view meanwhile; the copy
// serves the balloon's text only.
int CopyMappedRequest(const char* mappingName, unsigned char (&copy)[kAgentMaxMessageLength]) {
    KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
    if (!mapping || !MappingOwnerIsAccepted(mapping.Get())) return 0;
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));  // as answered: read-write
    if (!view) return 0;
    const int capacity = MappedRequestCapacity(view.Get());
    if (capacity < 4) return 0;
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
    unsigned char request[kAgentMaxMessageLength];
    int requestLength = 0;
    if (m_settings.m_balloonInfo || m_settings.m_balloonReq) {
        FindRequestingProgram(mappingName, programPath);
        requestLength = CopyMappedRequest(mappingName, request);
    }
    const BOOL allowed = NotifyRequest("putty", programPath, requestLength > 0 ? request : nullptr, requestLength);
    WipeMemory(request, sizeof request);  // an add request carries a private key
    if (!allowed) return 0;

    KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
    if (!mapping) return 0;
    if (!MappingOwnerIsAccepted(mapping.Get())) return 0;
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view) return 0;
    return AnswerMappedRequest(view.Get()) ? 1 : 0;
}
