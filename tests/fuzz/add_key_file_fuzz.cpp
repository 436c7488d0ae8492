// Fuzz target for CAgentCore::AddKeyFile: the input is the key file, read
// from a heap block of exactly its size, with the passphrase of the
// encrypted fixtures. A key added is the only change to the store: a
// refusal leaves it empty and says why; a success leaves one key and no
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "framework/base/message_box.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

int SilentMessageBox(void*, const char*, const char*, unsigned) { return kIdOk; }

int HeldKeys(CAgentCore* core) {
    CSingleLock lock(core->m_lock);
    return CountedTreeCount(core->m_ssh1Keys) + CountedTreeCount(core->m_ssh2Keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    SetMessageBoxHook(SilentMessageBox);  // version 1 files warn
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();

    unsigned char* file = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(file, data, size);
    CString message;
    KeyFileOutcome outcome;
    const int added = core->AddKeyFile(file, int(size), "fixture-passphrase", message, &outcome);
    Check(std::memcmp(file, data, size) == 0);  // only read
    // A failure has its kind; only "Wrong key format" comes without words.
    Check((outcome.failure == kKeyFileLoaded) == (added != 0));
    Check(added || !outcome.reason.IsEmpty() || message == "Wrong key format");
    if (added) {
        Check(message.IsEmpty() && HeldKeys(core) == 1);
        // The same file again is held already.
        CString again;
        Check(core->AddKeyFile(file, int(size), "", again) != 0 && again.IsEmpty() && HeldKeys(core) == 1);
    } else {
        Check(!message.IsEmpty() && HeldKeys(core) == 0);
    }
    std::free(file);
    core->RemoveAllKeys();
    return 0;
}
