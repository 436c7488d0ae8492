// Agent requests of the Windows channel (WM_COPYDATA).
#include <cstdint>
#include <cstring>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "framework/base/byte_order.h"
#include "framework/base/memory.h"
#include "transport/mapped_request.h"
#include "transport/pageant_window.h"
#include "pipe/process_sids.h"
#include "transport/requesting_program.h"
#include "framework/base/scoped_count.h"
#include "framework/win/win_handle.h"

namespace {

// The dwData of an agent request.
constexpr ULONG_PTR kAgentCopyDataId = 0x804E50BA;

// A copy of the sign request (or SSH-1 challenge) in the client's mapping,
// for the confirmation step to ask about its key and the notification step
// to name it: the message whole (its length field included, *length bytes;
// the caller wipes and frees it), or null for any other request, and when
// the mapping cannot be read as it will be answered or the message does not
// fit it (an add request's private key is never copied). The client may
// change the view meanwhile: the approval is of the copy, so a changed
// request is refused its key.
unsigned char* CopyMappedKeyUse(const char* mappingName, int* length) {
    *length = 0;
    KernelHandle mapping(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName));
    if (!mapping || !MappingOwnerIsAccepted(mapping.Get())) return nullptr;
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));  // as answered: read-write
    if (!view) return nullptr;
    const unsigned char* bytes = static_cast<const unsigned char*>(view.Get());
    const int capacity = MappedRequestCapacity(view.Get());
    if (capacity < 5) return nullptr;
    if (bytes[4] != kSsh2SignRequest && bytes[4] != kSsh1RsaChallenge) return nullptr;
    // capacity <= the stream bound, so the sum cannot overflow.
    const uint64_t message = 4 + static_cast<uint64_t>(LoadBigEndian32(bytes));
    if (message > static_cast<uint64_t>(capacity)) return nullptr;
    unsigned char* copy = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(message), 1));
    std::memcpy(copy, bytes, static_cast<size_t>(message));
    *length = static_cast<int>(message);
    return copy;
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
    int requestLength = 0;
    unsigned char* request = CopyMappedKeyUse(mappingName, &requestLength);
    if (m_settings.m_balloonInfo || m_settings.m_balloonReq) FindRequestingProgram(mappingName, programPath);
    const unsigned char* seen = request;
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
    if (request) {
        WipeMemory(request, static_cast<size_t>(requestLength));
        FreeMemory(request);
    }
    return answered;
}
