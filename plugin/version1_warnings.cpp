#include "plugin/version1_warnings.h"

#include "crypto/sha256.h"
#include "keyfiles/ppk_reader.h"

void CVersion1Warnings::WarnOnce(const unsigned char* data, size_t length) {
    std::array<unsigned char, 32> digest;
    Sha256Once(data, length, digest.data());
    // Noted before the box: a reload that runs while it is open (the host
    // handles its events meanwhile) does not show a second one.
    if (!m_warned.insert(digest).second) return;
    ShowPpkVersion1Warning();
}
