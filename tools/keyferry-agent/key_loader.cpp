#include "tools/keyferry-agent/key_loader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "agent/agent_core.h"
#include "tools/keyferry-agent/key_file_facts.h"
#include "framework/memory.h"
#include "tools/keyferry-agent/passphrase_input.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/rsa.h"
#include "framework/secret_text.h"
#include "keyfiles/ssh1_key_reader.h"
#include "agent/user_key.h"
#include "framework/whole_file.h"

namespace {

enum AttemptOutcome {
    kLoaded,
    kWrongPassphrase,
    kDamaged,        // the readers fail: *detail says how
    kRefusedByCore,  // the key reads, the core would not take it: its message says why
};

// Why the core did not load an encrypted or plain file with this passphrase:
// the readers are asked once more, and the damage they name is kept.
AttemptOutcome ExplainFailure(const unsigned char* data, int length, bool ssh1, const char* passphrase,
                              CString* detail) {
    const char* error = nullptr;
    if (ssh1) {
        RsaKey key = RsaKey{};
        const int result = LoadSsh1Key(data, length, &key, passphrase, &error);
        if (result == -1) return kWrongPassphrase;
        if (result == 1) {
            ReleaseRsaKeyFields(&key);
            return kRefusedByCore;
        }
    } else {
        UserKey* key = LoadPpkKey(data, length, passphrase, &error);
        if (key == WrongPassphrase) return kWrongPassphrase;
        if (key) {
            DestroyUserKey(key);
            return kRefusedByCore;
        }
    }
    *detail = error ? error : "";
    return kDamaged;
}

AttemptOutcome TryPassphrase(const unsigned char* data, int length, bool ssh1, const char* passphrase,
                             CString* coreMessage, CString* detail) {
    if (GetAgentCore()->AddKeyFile(data, length, passphrase, *coreMessage)) return kLoaded;
    return ExplainFailure(data, length, ssh1, passphrase, detail);
}

// The message for a failed attempt that was not about the passphrase.
CString FailureText(AttemptOutcome outcome, const CString& coreMessage, const CString& detail) {
    if (outcome == kRefusedByCore) return coreMessage;
    CString text;
    if (detail.IsEmpty()) {
        text.Format("%s: the file is damaged", coreMessage.GetString());
    } else {
        text.Format("%s: the file is damaged (%s)", coreMessage.GetString(), detail.GetString());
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
        failure->Format("the passphrase file (--passphrase-file number %d) holds a zero byte; "
                        "a passphrase cannot", index + 1);
        return false;
    }
    passphrase->DropLineEnd();
    return true;
}

// Asks the terminal or SSH_ASKPASS up to kPassphraseTries times.
bool LoadWithQuestions(const unsigned char* data, int length, bool ssh1, const CString& path, CString* failure) {
    const PassphraseSource source = FindPassphraseSource();
    if (source == kAskNobody) {
        *failure = "Could not load private key: the key is encrypted and no passphrase was given "
                   "(use --passphrase-file, or start the agent on a terminal or with SSH_ASKPASS set)";
        return false;
    }
    CString prompt;
    prompt.Format("Enter passphrase for %s: ", path.GetString());
    CSecretText passphrase;
    for (int attempt = 0; attempt < kPassphraseTries; ++attempt) {
        const PassphraseInputResult asked = AskPassphrase(source, prompt, &passphrase);
        if (asked != kPassphraseGiven || passphrase.IsEmpty()) {
            *failure = "Could not load private key: the key is encrypted and no passphrase was given";
            return false;
        }
        CString coreMessage, detail;
        const AttemptOutcome outcome = TryPassphrase(data, length, ssh1, passphrase.Text(), &coreMessage, &detail);
        passphrase.Clear();
        if (outcome == kLoaded) return true;
        if (outcome != kWrongPassphrase) {
            *failure = FailureText(outcome, coreMessage, detail);
            return false;
        }
        prompt.Format("Bad passphrase, try again for %s: ", path.GetString());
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
        CString coreMessage, detail;
        if (!facts.encrypted) {
            const AttemptOutcome outcome = TryPassphrase(data, length, facts.ssh1, "", &coreMessage, &detail);
            loaded = outcome == kLoaded;
            if (!loaded) *failure = FailureText(outcome, coreMessage, detail);
        } else if (key.passphraseFile >= 0) {
            CSecretText passphrase;
            if (ReadPassphraseFile(passphraseFiles, key.passphraseFile, &passphrase, failure)) {
                const AttemptOutcome outcome =
                    TryPassphrase(data, length, facts.ssh1, passphrase.Text(), &coreMessage, &detail);
                loaded = outcome == kLoaded;
                if (outcome == kWrongPassphrase) {
                    *failure = "Could not load private key: wrong passphrase";
                } else if (!loaded) {
                    *failure = FailureText(outcome, coreMessage, detail);
                }
            }
        } else {
            loaded = LoadWithQuestions(data, length, facts.ssh1, key.path, failure);
        }
        if (loaded) report->keys.push_back(LoadedKey{facts.ssh1, facts.publicForm, facts.description});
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
