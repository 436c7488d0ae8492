// keyferry-agent's command line.
#ifndef KEYFERRY_TOOLS_AGENT_OPTIONS_H
#define KEYFERRY_TOOLS_AGENT_OPTIONS_H

#include <vector>

#include "framework/base/cstring.h"
#include "tools/keyferry-agent/key_loader.h"

enum ShellSyntax { kShellFromEnvironment, kShellBourne, kShellC };

struct AgentOptions {
    CString socketPath;  // empty: a new private directory under the temporary directory
    std::vector<KeyFileArgument> keys;
    CStringArray passphraseFiles;
    bool keepGoing = false;
    int confirmTimeoutSeconds = 60;  // a key-use prompt left open longer is refused
    int workers = 0;  // signature threads; 0: CSignatureWorkers::DefaultCount()
    bool foreground = false;
    bool kill = false;
    bool help = false;
    bool version = false;
    ShellSyntax shell = kShellFromEnvironment;
};

// Fills *options from argv[1..argc-1]. False with the reason in error (it
// names the offending option, never a value).
bool ParseAgentOptions(int argc, char** argv, AgentOptions* options, CString& error);

// The --help text.
extern const char kAgentHelp[];

#endif
