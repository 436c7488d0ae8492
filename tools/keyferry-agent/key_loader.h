// Loading the --key files into the agent core before the agent listens:
// passphrases from a file, the terminal or SSH_ASKPASS, and a message per
// failure that names the file and says which case it is.
#ifndef KEYFERRY_TOOLS_KEY_LOADER_H
#define KEYFERRY_TOOLS_KEY_LOADER_H

#include <string>
#include <vector>

#include "framework/base/cstring.h"

struct KeyFileArgument {
    CString path;              // taken as it is, ':' included
    int passphraseFile = -1;   // index into the passphrase files, or -1: ask when needed
    bool passphraseFileFollows = false;  // none applies, but one is given after this --key
};

struct LoadedKey {
    bool ssh1;
    std::string publicForm;
    CString description;  // as ssh-keygen -l shows it
};

struct KeyLoadReport {
    std::vector<LoadedKey> keys;  // in the order given, each key once
    int failures = 0;
};

// Number of times an interactive source is asked for one key's passphrase.
constexpr int kPassphraseTries = 3;

// Loads every file in order; each failure is written to standard error as
// "PROGRAM: FILE: reason". Passphrases and passphrase file names never
// appear in a message.
void LoadKeyFiles(const char* program, const std::vector<KeyFileArgument>& keys,
                  const CStringArray& passphraseFiles, KeyLoadReport* report);

#endif
