// Keys from the open database's entries.
#include <cstring>

#include "agent/agent_core.h"
#include "plugin/agent_plugin.h"
#include "framework/cstring.h"
#include "plugin/host_globals.h"
#include "framework/host_object.h"
#include "framework/message_box.h"
#include "transport/pageant_thread.h"
#include "framework/secret_text.h"

namespace {
constexpr char kKeyFileSuffix[] = ".ppk";
constexpr size_t kKeyFileSuffixLength = sizeof kKeyFileSuffix - 1;

// The last four characters of the name (all of it when shorter) are
// exactly ".ppk"; the case counts.
bool IsKeyFileName(const char* name) {
    if (!name) return false;
    size_t length = std::strlen(name);
    const char* tail = length > kKeyFileSuffixLength ? name + length - kKeyFileSuffixLength : name;
    return std::strcmp(tail, kKeyFileSuffix) == 0;
}

// Adds the key file of one entry; a key that cannot be loaded gets a box of
// its own, and the loop waits until it is closed.
void LoadEntryKey(CAgentCore* core, HostDatabase* database, HostEntry* entry) {
    if (entry->attachmentSize == 0 || !entry->attachmentData) return;
    if (!IsKeyFileName(entry->attachmentName)) return;
    if (entry->attachmentSize > 0x7fffffffu) return;  // beyond what a key file reader takes

    database->UnsealPassword(entry);
    CSecretText password;
    password.Assign(entry->password);  // an entry's password is far below 2^31 characters
    database->SealPassword(entry);

    CString message;
    if (!core->AddKeyFile(entry->attachmentData, static_cast<int>(entry->attachmentSize), password.Text(), message)) {
        CString caption;
        caption.Format("Error while loading key %s (entry %s)", entry->attachmentName,
                       entry->title ? entry->title : "");
        ShowMessageBox(nullptr, message, caption, kMbIconWarning | kMbOk);  // MB_ICONEXCLAMATION
    }
}
}  // namespace

void CAgentPlugin::ReloadKeys() {
    if (!g_hostApi || !g_hostApi->IsDatabaseOpen()) return;  // locked: the keys held stay
    if (!m_agentThread || !m_agentThread->IsRunning()) return;
    CAgentCore* core = GetAgentCore();
    core->RemoveAllKeys();
    HostObject<HostDatabase> database;
    if (g_hostApi->RequestService(kClsidHostDatabase, kIidHostDatabase, database.Receive()) != 0 || !database) return;
    // AddKeyFile reads each file and derives its key (Argon2 for a version
    // 3 file) without the agent lock and takes it only to add the key, so
    // requests in the meantime are answered and see the keys added so far.
    int count = database->EntryCount();
    for (int i = 0; i < count; ++i) {
        HostEntry* entry = database->EntryAt(static_cast<DWORD>(i));
        if (entry) LoadEntryKey(core, database.Get(), entry);
    }
}
