// The key list text: one line per held key, for the key list dialog.
#include <cstring>

#include "agent/agent_core.h"
#include "framework/cstring.h"
#include "framework/memory.h"
#include "pubkey/rsa.h"

namespace {
constexpr char kSsh1Prefix[] = "ssh1\t";
// Leaves out the terminating zero (6 - 1 = 5), so the fingerprint is written directly after the
// tab.
constexpr int kSsh1PrefixLength = sizeof kSsh1Prefix - 1;

// The first two blanks of text become tabs: they separate the leading
// fields, whereas blanks further on belong to the comment.
void TabsForFirstTwoBlanks(char* text) {
    // Turns "2048 aa:bb my key" into "2048", "aa:bb" and "my key" separated by tabs. Text with
    // fewer blanks just gets fewer tabs.
    for (int replaced = 0; replaced < 2; ++replaced) {
        char* blank = std::strchr(text, ' ');
        if (!blank) return;
        *blank = '\t';
    }
}

CString Ssh1Line(const RsaKey* key) {
    char line[kKeyListLineMax + 1];
    std::memcpy(line, kSsh1Prefix, kSsh1PrefixLength);
    Ssh1Fingerprint(key, line + kSsh1PrefixLength, sizeof line - kSsh1PrefixLength);
    TabsForFirstTwoBlanks(line);
    return CString(line);
}

CString Ssh2Line(const UserKey* key) {
    // Zero-filled because strncpy adds no terminator when it copies the full kKeyListLineMax
    // characters, and so that a null fingerprint leaves an empty string.
    char line[kKeyListLineMax + 1] = {};
    char* fingerprint = key->algorithm->fingerprint(key->keyData);
    if (fingerprint) {
        std::strncpy(line, fingerprint, kKeyListLineMax);
        FreeMemory(fingerprint);
    }
    // Must run before the comment is appended, or a fingerprint with fewer than two blanks would
    // let blanks in the comment become tabs.
    TabsForFirstTwoBlanks(line);
    size_t length = std::strlen(line);
    // Requires space for the tab and at least one comment character. The comment is cut to the
    // room left, so the terminator lands at index kKeyListLineMax at the latest, the array's last
    // element.
    if (length < kKeyListLineMax - 1) {
        line[length++] = '\t';
        const char* comment = key->comment ? key->comment : "";
        size_t room = kKeyListLineMax - length;
        size_t commentLength = std::strlen(comment);
        if (commentLength > room) commentLength = room;
        std::memcpy(line + length, comment, commentLength);
        line[length + commentLength] = '\0';
    }
    return CString(line);
}
}  // namespace

void CAgentCore::BuildKeyListText(CStringArray& lines) {
    // Held across both loops, so the counts and the records they index stay consistent while the
    // lines are built.
    CSingleLock lock(m_lock);
    for (int i = 0, n = CountedTreeCount(m_ssh1Keys); i < n; ++i)
        lines.Add(Ssh1Line(static_cast<const RsaKey*>(CountedTreeElementAt(m_ssh1Keys, i))));
    for (int i = 0, n = CountedTreeCount(m_ssh2Keys); i < n; ++i)
        lines.Add(Ssh2Line(static_cast<const UserKey*>(CountedTreeElementAt(m_ssh2Keys, i))));
}
