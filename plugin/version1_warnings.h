// CVersion1Warnings: the version 1 PPK files the user has been warned about
// since the database was opened, so that a save (which reloads every key)
// does not bring the warning box back for each of them. A file is known by
// the SHA-256 digest of its bytes: another file, or the same entry's file
// replaced, is warned about again. Used on the host's thread only.
#ifndef KEYFERRY_PLUGIN_VERSION1_WARNINGS_H
#define KEYFERRY_PLUGIN_VERSION1_WARNINGS_H

#include <array>
#include <cstddef>
#include <set>

class CVersion1Warnings {
public:
    // Shows the version 1 warning box for data (a version 1 PPK file) and
    // returns once it is closed, unless this file has been warned about
    // since the last Forget.
    void WarnOnce(const unsigned char* data, size_t length);
    // Every file is new again: the database was opened (also after the
    // workspace was unlocked, since locking closes it).
    void Forget() { m_warned.clear(); }

private:
    std::set<std::array<unsigned char, 32>> m_warned;
};

#endif
