// Asking the user for a passphrase: on the controlling terminal without echo,
// or through the program named by SSH_ASKPASS, as OpenSSH's tools do.
#ifndef KEYFERRY_TOOLS_PASSPHRASE_INPUT_H
#define KEYFERRY_TOOLS_PASSPHRASE_INPUT_H

#include "framework/base/secret_text.h"

enum PassphraseInputResult {
    kPassphraseGiven,      // *answer holds what was typed (possibly empty)
    kPassphraseCancelled,  // end of input, a failed or cancelled program
    kNoPassphraseSource,   // no terminal and no SSH_ASKPASS to ask
    kPassphraseProgramFailed,  // the SSH_ASKPASS program could not be run at all
};

// Where questions go: the terminal when the process has one (unless
// SSH_ASKPASS_REQUIRE is "force"), otherwise SSH_ASKPASS when it is set (and
// SSH_ASKPASS_REQUIRE is not "never").
enum PassphraseSource { kAskNobody, kAskTerminal, kAskProgram };
PassphraseSource FindPassphraseSource();

// Shows prompt and reads one line into *answer (emptied first; at most
// CSecretText::kMaxTyped characters are kept). On the terminal echo is off
// while the line is typed and is restored before return, also when a signal
// ends the reading (the signal is then delivered again with the handler the
// process had). A program gets prompt as its argument; its first output line
// is the answer, and an exit status other than 0 cancels; a program that
// cannot be started (not found, not executable) gives
// kPassphraseProgramFailed with the reason's errno in *programError.
PassphraseInputResult AskPassphrase(PassphraseSource source, const char* prompt, CSecretText* answer,
                                    int* programError);

// The program SSH_ASKPASS names, or "" when none.
const char* AskpassProgramName();

#endif
