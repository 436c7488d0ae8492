#include "tools/keyferry-agent/key_loader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "agent/agent_core.h"
#include "tools/keyferry-agent/key_file_facts.h"
#include "framework/base/memory.h"
#include "tools/keyferry-agent/passphrase_input.h"
#include "framework/base/secret_text.h"
#include "framework/posix/whole_file.h"

namespace {

// One attempt with one passphrase: one key derivation, and the reason of
// a failure from that attempt.
KeyFileOutcome TryPassphrase(const unsigned char* data, int length, const char* passphrase, CString* coreMessage) {
    KeyFileOutcome outcome;
    GetAgentCore()->AddKeyFile(data, length, passphrase, *coreMessage, &outcome);
    return outcome;
}

// The message for a failed attempt: the core's message and the reason of
// that attempt ("the file is damaged" only where it is).
CString FailureText(const KeyFileOutcome& outcome, const CString& coreMessage) {
    CString text;
    switch (outcome.failure) {
        case kKeyFileDamaged:
            text.Format("%s: the file is damaged (%s)", coreMessage.GetString(), outcome.reason.GetString());
            return text;
        case kKeyFileBeyondLimits:
        case kKeyFileOutOfMemory:
        case kKeyFileWrongPassphrase:
        case kKeyFileNoPassphrase:
            text.Format("%s: %s", coreMessage.GetString(), outcome.reason.GetString());
            return text;
        default:
            return coreMessage;
    }
}

const char kNoPassphrase[] = "Could not load private key: the key is encrypted and no passphrase was given";

// Why no passphrase was given, and what to do.
CString NoPassphraseText(const KeyFileArgument& key, PassphraseSource source) {
    CString text(kNoPassphrase);
    if (key.passphraseFileFollows) {
        text += " (--passphrase-file gives the passphrase of the --key files after it; this --key comes before it)";
    } else if (source == kAskNobody) {
        text += " (use --passphrase-file, or start the agent on a terminal or with SSH_ASKPASS set)";
    }
    return text;
}

// Reads passphrase file number index; false with the reason in *failure.
bool ReadPassphraseFile(const CStringArray& files, int index, CSecretText* passphrase, CString* failure) {
    int length = 0;
    unsigned char* block = ReadWholeFile(files[index], &length);
    if (!block) {
        failure->Format("cannot read the passphrase file (--passphrase-file number %d): %s", index + 1,
                        WholeFileErrorText(errno));
        return false;
    }
    passphrase->Adopt(reinterpret_cast<char*>(block), length);
    if (memchr(passphrase->Text(), 0, size_t(length)) != nullptr) {
        // Taken as text it would end there, and a shorter passphrase tried.
        passphrase->Clear();
        failure->Format("the passphrase file (--passphrase-file number %d) holds a zero byte, "
                        "which a passphrase cannot contain", index + 1);
        return false;
    }
    passphrase->DropLineEnd();
    return true;
}

// Asks the terminal or SSH_ASKPASS up to kPassphraseTries times.
bool LoadWithQuestions(const unsigned char* data, int length, const KeyFileArgument& key, CString* failure) {
    const PassphraseSource source = FindPassphraseSource();
    if (source == kAskNobody) {
        *failure = NoPassphraseText(key, source);
        return false;
    }
    CString prompt;
    prompt.Format("Enter passphrase for %s: ", key.path.GetString());
    CSecretText passphrase;
    for (int attempt = 0; attempt < kPassphraseTries; ++attempt) {
        int programError = 0;
        const PassphraseInputResult asked = AskPassphrase(source, prompt, &passphrase, &programError);
        if (asked == kPassphraseProgramFailed) {
            failure->Format("Could not load private key: the key is encrypted and the SSH_ASKPASS program (%s) "
                            "could not be run: %s",
                            AskpassProgramName(), strerror(programError));
            return false;
        }
        if (asked != kPassphraseGiven || passphrase.IsEmpty()) {
            *failure = NoPassphraseText(key, source);
            return false;
        }
        CString coreMessage;
        const KeyFileOutcome outcome = TryPassphrase(data, length, passphrase.Text(), &coreMessage);
        passphrase.Clear();
        if (outcome.failure == kKeyFileLoaded) return true;
        if (outcome.failure != kKeyFileWrongPassphrase) {
            *failure = FailureText(outcome, coreMessage);
            return false;
        }
        prompt.Format("Bad passphrase, try again for %s: ", key.path.GetString());
    }
    failure->Format("Could not load private key: wrong passphrase (%d tries)", kPassphraseTries);
    return false;
}

// Loads one file; false with the reason in *failure.
bool LoadOne(const KeyFileArgument& key, const CStringArray& passphraseFiles, KeyLoadReport* report,
             CString* failure) {
    int length = 0;
    unsigned char* data = ReadWholeFile(key.path, &length);
    if (!data) {
        failure->Format("cannot read the key file: %s", WholeFileErrorText(errno));
        return false;
    }
    bool loaded = false;
    KeyFileFacts facts;
    if (!ReadKeyFileFacts(data, length, &facts)) {
        // The core refuses it before any passphrase; its reason, then ours.
        CString coreMessage;
        if (GetAgentCore()->AddKeyFile(data, length, "", coreMessage)) {
            loaded = true;  // not expected: the readers above refused it
        } else {
            const CString hint = RefusedKeyFileHint(data, length);
            *failure = hint.IsEmpty() ? coreMessage : coreMessage + ": " + hint;
        }
    } else {
        for (const LoadedKey& held : report->keys) {
            if (held.ssh1 == facts.ssh1 && held.publicForm == facts.publicForm) {
                // The same key from another file: it counts once.
                WipeMemory(data, size_t(length) + 1);
                FreeMemory(data);
                return true;
            }
        }
        CString coreMessage;
        if (!facts.encrypted) {
            const KeyFileOutcome outcome = TryPassphrase(data, length, "", &coreMessage);
            loaded = outcome.failure == kKeyFileLoaded;
            if (!loaded) *failure = FailureText(outcome, coreMessage);
        } else if (key.passphraseFile >= 0) {
            CSecretText passphrase;
            if (ReadPassphraseFile(passphraseFiles, key.passphraseFile, &passphrase, failure)) {
                const KeyFileOutcome outcome = TryPassphrase(data, length, passphrase.Text(), &coreMessage);
                loaded = outcome.failure == kKeyFileLoaded;
                if (outcome.failure == kKeyFileNoPassphrase) {
                    failure->Format("Could not load private key: the key is encrypted and the passphrase file "
                                    "(--passphrase-file number %d) is empty",
                                    key.passphraseFile + 1);
                } else if (!loaded) {
                    *failure = FailureText(outcome, coreMessage);
                }
            }
        } else {
            loaded = LoadWithQuestions(data, length, key, failure);
        }
        if (loaded) {
            // A certificate's key is an identity too, listed before it as
            // in the agent's list.
            bool plainHeld = facts.plainPublicForm.empty();
            for (const LoadedKey& held : report->keys) plainHeld = plainHeld || held.publicForm == facts.plainPublicForm;
            if (!plainHeld) {
                report->keys.push_back(LoadedKey{false, facts.plainPublicForm, facts.plainDescription});
            }
            report->keys.push_back(LoadedKey{facts.ssh1, facts.publicForm, facts.description});
        }
    }
    WipeMemory(data, size_t(length) + 1);
    FreeMemory(data);
    return loaded;
}

// The path as shown in messages. "FILE:something" where FILE exists and the
// whole does not is most likely the old FILE:PASSPHRASE form, perhaps with a
// passphrase typed in: only FILE is shown.
CString ShownPath(const CString& path) {
    struct stat info;
    const int colon = path.ReverseFind(':');
    if (colon > 0 && stat(path, &info) != 0 && stat(path.Left(colon), &info) == 0) {
        return path.Left(colon) + ":... (a passphrase cannot follow the file name; use --passphrase-file)";
    }
    return path;
}

}  // namespace

void LoadKeyFiles(const char* program, const std::vector<KeyFileArgument>& keys,
                  const CStringArray& passphraseFiles, KeyLoadReport* report) {
    for (const KeyFileArgument& key : keys) {
        CString failure;
        if (LoadOne(key, passphraseFiles, report, &failure)) continue;
        ++report->failures;
        fprintf(stderr, "%s: %s: %s\n", program, ShownPath(key.path).GetString(), failure.GetString());
        fflush(stderr);
    }
}
