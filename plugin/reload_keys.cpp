// Keys from the open database's entries.
#include <cstring>

#include "agent/agent_core.h"
#include "plugin/agent_plugin.h"
#include "framework/base/cstring.h"
#include "plugin/host_globals.h"
#include "plugin/host_object.h"
#include "framework/base/message_box.h"
#include "transport/pageant_thread.h"
#include "framework/base/secret_text.h"
#include "keyfiles/ppk_reader.h"
#include "plugin/version1_warnings.h"
#include "plugin/settings_store.h"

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

// The failures of a key file whose private part did not open.
bool LoadFailed(KeyFileFailure failure) {
    return failure == kKeyFileNoPassphrase || failure == kKeyFileWrongPassphrase || failure == kKeyFileDamaged ||
           failure == kKeyFileBeyondLimits || failure == kKeyFileOutOfMemory;
}

// The keys of a reload that did not fit the key list after the first one:
// a database of many keys gets one box for all of them, not one each.
struct ListFullKeys {
    int count = 0;     // beyond the first, which had a box of its own
    CString names;     // the first few attachments, "name (entry title)"
};
constexpr int kListFullKeysNamed = 5;

// Adds the key file of one entry to staged; a version 1 file is warned
// about once (warnings), a key that cannot be loaded gets a box of its own
// with the reason, and the loop waits until each box is closed. A key that
// would make the list too long for one reply gets a box when it is the
// first of the reload to do so (seenFull not yet set); the others are
// counted in full, for one box at the end.
void LoadEntryKey(CAgentCore& staged, HostDatabase* database, HostEntry* entry, CVersion1Warnings& warnings,
                  bool& seenFull, ListFullKeys& full) {
    if (entry->attachmentSize == 0 || !entry->attachmentData) return;
    if (!IsKeyFileName(entry->attachmentName)) return;
    if (entry->attachmentSize > 0x7fffffffu) return;  // beyond what a key file reader takes
    const int size = static_cast<int>(entry->attachmentSize);
    if (PpkFileVersion(entry->attachmentData, size) == 1) warnings.WarnOnce(entry->attachmentData, size);

    database->UnsealPassword(entry);
    CSecretText password;
    password.Assign(entry->password);  // an entry's password is far below 2^31 characters
    database->SealPassword(entry);

    CString message;
    KeyFileOutcome outcome;
    if (!staged.AddKeyFile(entry->attachmentData, size, password.Text(), message, &outcome,
                           CAgentCore::kCallerWarnsOfVersion1)) {
        // "Could not load private key" alone says nothing of why; the
        // other messages carry their reason already.
        if (LoadFailed(outcome.failure) && !outcome.reason.IsEmpty()) message += " (" + outcome.reason + ")";
        if (outcome.failure == kKeyFileListFull && seenFull) {
            if (full.count++ < kListFullKeysNamed) {
                CString name;
                name.Format("%s%s (entry %s)", full.names.IsEmpty() ? "" : ", ", entry->attachmentName,
                            entry->title ? entry->title : "");
                full.names += name;
            }
            return;
        }
        if (outcome.failure == kKeyFileListFull) seenFull = true;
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
    // The new set is built aside while requests are answered from the keys
    // held, and swapped in whole at the end: a list during a reload answers
    // the old set, then the new one, never an empty or a partial one. The
    // new set is the database's keys alone, so keys that clients added (or
    // removed) before or during the reload are replaced with the rest.
    // AddKeyFile reads each file and derives its key (Argon2 for a version
    // 3 file) holding neither lock; the agent lock is taken only for the
    // swap. Without the database object the store is emptied.
    CStagedKeys staged;
    HostObject<HostDatabase> database;
    if (g_hostApi->RequestService(kClsidHostDatabase, kIidHostDatabase, database.Receive()) == 0 && database) {
        int count = database->EntryCount();
        bool seenFull = false;
        ListFullKeys full;
        for (int i = 0; i < count; ++i) {
            HostEntry* entry = database->EntryAt(static_cast<DWORD>(i));
            if (entry) LoadEntryKey(staged.Core(), database.Get(), entry, m_version1Warnings, seenFull, full);
        }
        if (full.count > 0) {
            CString text;
            text.Format("%d more key%s would make the agent's key list too long for one reply and %s not loaded: "
                        "%s%s",
                        full.count, full.count == 1 ? "" : "s", full.count == 1 ? "is" : "are",
                        full.names.GetString(), full.count > kListFullKeysNamed ? ", ..." : "");
            ShowMessageBox(nullptr, text, "Keys not loaded", kMbIconWarning | kMbOk);
        }
    }
    // "Ask before each use of a key": the database's keys ask.
    AgentSettings settings;
    LoadAgentSettings(settings);
    if (settings.m_confirmUse) staged.Core().RequireConfirmationOfAllKeys();
    GetAgentCore()->SwapKeys(staged.Core());
}  // the keys served until the swap are destroyed with staged, outside the agent lock
