// What the front end tells the user about a key file beyond the agent core's
// own texts: the key's name as ssh-keygen -l shows it, whether the file is
// encrypted, and what to do about a file the core refuses.
#ifndef KEYFERRY_TOOLS_KEY_FILE_FACTS_H
#define KEYFERRY_TOOLS_KEY_FILE_FACTS_H

#include <string>

#include "framework/base/cstring.h"

struct KeyFileFacts {
    bool ssh1 = false;        // an SSH-1 key file, else PPK
    bool encrypted = false;   // the private part needs a passphrase
    std::string publicForm;   // the public blob (SSH-2) or the SSH-1 public form
    CString description;      // "2048 SHA256:... comment (RSA)"; a certificate "... (ED25519-CERT)"
    // A certificate's key as an identity of its own (empty for other files):
    // its public blob and "256 SHA256:... comment (ED25519)".
    std::string plainPublicForm;
    CString plainDescription;
};

// Reads the public part of a PPK or SSH-1 key file with the core's readers
// (keyfiles/key_file_summary.h).
// True with *facts filled; false when the core would refuse the file before
// any passphrase is tried.
bool ReadKeyFileFacts(const unsigned char* data, int length, KeyFileFacts* facts);

// For a file ReadKeyFileFacts refused: what it looks like and what to do,
// as a text to put after the core's reason ("" when there is nothing to add).
CString RefusedKeyFileHint(const unsigned char* data, int length);

#endif
