/*
 * Copies SIDs out of tokens and kernel objects into memory of its own, and decides with them
 * whether the owner of a file mapping is accepted. The token reader and the object reader both end
 * in one copy step, so a result outlives the token data or security descriptor it was read from. A
 * failed read gives an empty SidCopy, and the owner check turns that into a refusal.
 */
#include "pipe/process_sids.h"

#include <aclapi.h>

#include "framework/base/memory.h"

void SidCopyTraits::Close(PSID sid) { FreeMemory(sid); }

namespace {

SidCopy CopySidToOwnMemory(PSID sid) {
    if (!sid || !IsValidSid(sid)) return SidCopy();
    DWORD length = GetLengthSid(sid);
    SidCopy copy(AllocArray(length, 1));
    if (!CopySid(length, copy.Get(), sid)) return SidCopy();
    return copy;
}

// The current process opened with the maximum access allowed to us.
KernelHandle OpenOwnProcess() { return KernelHandle(OpenProcess(MAXIMUM_ALLOWED, FALSE, GetCurrentProcessId())); }

// The owner SID of a kernel object, copied; none on failure.
SidCopy ReadObjectOwner(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return SidCopy();
    LocalMemory descriptorMemory(descriptor);  // the owner points into it
    return CopySidToOwnMemory(owner);
}

}  // namespace

SidCopy TokenUserSid(HANDLE token) {
    DWORD size = 0;
    // Called without a buffer, this is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave
    // the byte count needed in size.
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return SidCopy();
    if (size < sizeof(TOKEN_USER)) return SidCopy();
    LocalMemory block(LocalAlloc(LPTR, size));
    if (!block) return SidCopy();
    if (!GetTokenInformation(token, TokenUser, block.Get(), size, &size)) return SidCopy();
    // The SID lies in the same block as the TOKEN_USER that points to it, so it must be copied
    // before block is freed.
    return CopySidToOwnMemory(static_cast<TOKEN_USER*>(static_cast<void*>(block.Get()))->User.Sid);
}

SidCopy GetUserSid() {
    KernelHandle process = OpenOwnProcess();
    if (!process) return SidCopy();
    HANDLE tokenValue = nullptr;
    if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &tokenValue)) return SidCopy();
    KernelHandle token(tokenValue);
    return TokenUserSid(token.Get());
}

SidCopy GetDefaultOwnerSid() {
    KernelHandle process = OpenOwnProcess();
    if (!process) return SidCopy();
    return ReadObjectOwner(process.Get());
}

bool IsAcceptedMappingOwner(PSID owner, PSID userSid, PSID defaultOwnerSid) {
    if (!owner || !userSid || !defaultOwnerSid || !IsValidSid(owner)) return false;
    // The process object's owner can differ from the token's user, for example the Administrators
    // group for an elevated process, so either match is enough.
    return EqualSid(owner, userSid) || EqualSid(owner, defaultOwnerSid);
}

bool MappingOwnerIsAccepted(HANDLE mapping) {
    SidCopy user = GetUserSid();
    if (!user) return false;
    SidCopy defaultOwner = GetDefaultOwnerSid();
    if (!defaultOwner) return false;
    SidCopy owner = ReadObjectOwner(mapping);
    if (!owner) return false;
    return IsAcceptedMappingOwner(owner.Get(), user.Get(), defaultOwner.Get());
}
