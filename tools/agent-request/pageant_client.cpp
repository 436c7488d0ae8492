#include "tools/agent-request/pageant_client.h"

#include "framework/win/win_handle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Picks up GetLastError itself, so it must run before another system call can replace the failing
// call's code.
std::string SystemErrorText(const char* what) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (error %lu)", what, GetLastError());
    return text;
}

uint32_t LoadBigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The user SID of this process's token, in tokenUser.
bool ReadTokenUser(std::vector<unsigned char>* tokenUser) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    KernelHandle token(raw);
    DWORD size = 0;
    // A first call without a buffer only yields the size that the variable-length SID needs.
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return false;
    tokenUser->resize(size);
    return GetTokenInformation(token.Get(), TokenUser, tokenUser->data(), size, &size) != 0;
}

// The security of the mapping: owned by this process's user, who alone may
// use it. The agent answers only through a mapping whose owner is its own
// user (or its process's owner); an object made without a descriptor may
// have no owner at all (so under Wine).
struct MappingSecurity {
    // The descriptor points into tokenUser and acl, and attributes points to the descriptor, so
    // the struct must stay in place and alive until the mapping is created.
    std::vector<unsigned char> tokenUser;
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;

    bool Build() {
        if (!ReadTokenUser(&tokenUser)) return false;
        PSID user = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
        // Room for one entry: a 28-byte SID gives 8 + 12 + 28 = 48 bytes, four more than used,
        // since ACCESS_ALLOWED_ACE already counts the SID's first DWORD.
        acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
        PACL list = reinterpret_cast<PACL>(acl.data());
        if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, user))
            return false;
        if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE))
            return false;
        attributes = {sizeof attributes, &descriptor, FALSE};
        return true;
    }
};

}  // namespace

// The length is big-endian and leaves itself out: the single byte 0b becomes 00 00 00 01 0b.
std::vector<unsigned char> FrameMessage(const std::vector<unsigned char>& message) {
    uint32_t length = static_cast<uint32_t>(message.size());
    std::vector<unsigned char> framed(4 + message.size());
    for (int i = 0; i < 4; ++i) framed[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), framed.begin() + 4);
    return framed;
}

bool ExchangeWithAgent(const std::vector<unsigned char>& request, uint32_t mappingSize, PageantExchange* exchange,
                       std::string* error) {
    HWND agent = FindWindowA("Pageant", "Pageant");
    if (!agent) {
        *error = "no agent window (class and title \"Pageant\")";
        return false;
    }
    if (mappingSize == 0 || request.size() > mappingSize) {
        *error = "the request does not fit in the mapping";
        return false;
    }
    static unsigned serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "KeyferryAgentRequest%08lx.%08lx.%u", GetCurrentProcessId(),
                  GetCurrentThreadId(), ++serial);
    MappingSecurity security;
    if (!security.Build()) {
        *error = SystemErrorText("Reading this process's user");
        return false;
    }
    KernelHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE, 0, mappingSize, name));
    if (!mapping) {
        *error = SystemErrorText("CreateFileMapping");
        return false;
    }
    MappedView mappedView(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!mappedView) {
        *error = SystemErrorText("MapViewOfFile");
        return false;
    }
    unsigned char* view = static_cast<unsigned char*>(mappedView.Get());
    std::memcpy(view, request.data(), request.size());

    COPYDATASTRUCT data = {};
    data.dwData = kPageantCopyDataId;
    data.cbData = static_cast<DWORD>(std::strlen(name) + 1);
    data.lpData = name;
    // SendMessage returns only after the window has handled the message, so name and data stay
    // valid for it and the view can be read right afterwards.
    exchange->result = SendMessageA(agent, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));

    // A length field of 5 gives 9 bytes. The sum is 64-bit, so a field of ffffffff cannot wrap to
    // a small size and the whole mapping is returned; a mapping under 4 bytes has no field to
    // read.
    size_t size = mappingSize;
    if (size >= 4) {
        uint64_t end = 4 + uint64_t(LoadBigEndian32(view));
        if (end < size) size = static_cast<size_t>(end);
    }
    exchange->reply.assign(view, view + size);
    return true;
}
