// Agent requests of the Windows channel (WM_COPYDATA).
#include "transport/mapped_request.h"
#include "transport/pageant_window.h"
#include "pipe/process_sids.h"
#include "transport/requesting_program.h"
#include "framework/scoped_count.h"
#include "framework/win_handle.h"

namespace {

// The dwData of an agent request.
constexpr ULONG_PTR kAgentCopyDataId = 0x804E50BA;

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
    if (m_settings.m_balloonInfo || m_settings.m_balloonReq) FindRequestingProgram(mappingName, programPath);
    if (!NotifyRequest("putty", programPath)) return 0;

    KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
    if (!mapping) return 0;
    if (!MappingOwnerIsAccepted(mapping.Get())) return 0;
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view) return 0;
    return AnswerMappedRequest(view.Get()) ? 1 : 0;
}
