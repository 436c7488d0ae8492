/*
 * Turns the command line into an AgentOptions in one left-to-right pass, and holds the help text.
 * ParseAgentOptions splits "--name=value" itself and leaves it to TakeValue to pick between that
 * inline value and the next argument, which moves the loop's index on. Order matters for
 * passphrase files, which apply to the keys after them; for a repeated single-value option the
 * last one wins. The first bad argument ends the pass with false, and whatever was stored before
 * it stays in *options.
 */
#include "tools/keyferry-agent/agent_options.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

// The limits and defaults quoted here are plain text: 1 to 86400 and 1 to 64 are checked by
// literals in ParseAgentOptions, and the default of 60 is set in AgentOptions, so they have to
// change together. The header's extern declaration gives this const array external linkage.
const char kAgentHelp[] =
    "usage: keyferry-agent [-a SOCKET] [--key FILE]... [options]\n"
    "       keyferry-agent -k [-s | -c]\n"
    "\n"
    "An SSH agent for OpenSSH clients that serves PuTTY key files (.ppk,\n"
    "versions 1 to 3) and SSH-1 key files, with RSA, DSA, ECDSA and Ed25519\n"
    "keys. Every key is loaded before the agent listens; then it goes into\n"
    "the background and prints shell commands that set SSH_AUTH_SOCK and\n"
    "SSH_AGENT_PID:\n"
    "    eval \"$(keyferry-agent --key ~/keys/id.ppk)\"\n"
    "\n"
    "Options:\n"
    "  -a, --socket PATH       listen on PATH (default: a new 0700 directory\n"
    "                          under $TMPDIR or /tmp)\n"
    "  --key FILE              load the key in FILE (repeatable)\n"
    "  --passphrase-file FILE  read the passphrase of the encrypted --key files\n"
    "                          that follow from FILE (a final line end is\n"
    "                          dropped); without it the passphrase is asked\n"
    "                          for on the terminal, or through $SSH_ASKPASS\n"
    "                          when there is no terminal\n"
    "  --keep-going            serve the keys that loaded even if others did not\n"
    "                          (otherwise any failure ends the agent, status 1)\n"
    "  --confirm-timeout SECONDS\n"
    "                          refuse a use of a key added with ssh-add -c when\n"
    "                          its $SSH_ASKPASS prompt gets no answer within\n"
    "                          SECONDS (1 to 86400, default 60)\n"
    "  --workers N             make RSA and DSA signatures on N threads, so\n"
    "                          that several clients' signatures run at once\n"
    "                          (1 to 64; default the number of online CPUs,\n"
    "                          at most 16; 1 signs on the agent's one thread)\n"
    "  -D                      stay in the foreground; the ready line goes to\n"
    "                          standard output\n"
    "  -s                      print Bourne shell commands (the default unless\n"
    "                          $SHELL ends in csh)\n"
    "  -c                      print C shell commands\n"
    "  -k                      end the agent named by $SSH_AGENT_PID\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "SIGHUP, SIGINT and SIGTERM end the agent; its socket is removed.\n";

namespace {

// "--name=value" gives value; "--name" takes the next argument.
bool TakeValue(int argc, char** argv, int* i, const char* name, const char* inlineValue, CString* value,
               CString& error) {
    // Tests the pointer, not the text: "--key=" has an inline value that is empty, and the next
    // argument is not taken in its place.
    if (inlineValue) {
        *value = inlineValue;
        return true;
    }
    // The next argument is taken whatever it looks like: "--key -D" names a file called -D. *i is
    // left on the value, so the caller's ++i steps past it.
    if (*i + 1 >= argc) {
        error.Format("option %s needs a value", name);
        return false;
    }
    *value = argv[++*i];
    return true;
}

}  // namespace

bool ParseAgentOptions(int argc, char** argv, AgentOptions* options, CString& error) {
    // What Add returned for the latest --passphrase-file, or -1 while there has been none.
    int passphraseFile = -1;
    for (int i = 1; i < argc; ++i) {
        CString name(argv[i]);
        const char* inlineValue = nullptr;
        // Only long options are split, at the first '=': "--key=a=b" gives the name --key and the
        // value "a=b". "-a=x" stays whole, matches no name and ends as unknown option -a.
        if (strncmp(argv[i], "--", 2) == 0) {
            const int equals = name.Find('=');
            if (equals > 0) {
                inlineValue = argv[i] + equals + 1;
                name = name.Left(equals);
            }
        }
        CString value;
        if (name == "-a" || name == "--socket") {
            if (!TakeValue(argc, argv, &i, name, inlineValue, &value, error)) return false;
            // An empty socketPath means the default private directory, so an empty value must not
            // pass as a path.
            if (value.IsEmpty()) {
                error.Format("option %s needs a path", name.GetString());
                return false;
            }
            options->socketPath = value;
        } else if (name == "--key") {
            if (!TakeValue(argc, argv, &i, name, inlineValue, &value, error)) return false;
            KeyFileArgument key;
            key.path = value;
            // For "--key a --passphrase-file p --key b", a gets -1 and b gets p's entry; a is then
            // marked by the loop below when p is read.
            key.passphraseFile = passphraseFile;
            options->keys.push_back(key);
        } else if (name == "--passphrase-file") {
            if (!TakeValue(argc, argv, &i, name, inlineValue, &value, error)) return false;
            passphraseFile = options->passphraseFiles.Add(value);
            // It applies to the keys after it only: the ones before it
            // without a file of their own learn that, for their message.
            for (KeyFileArgument& key : options->keys) {
                if (key.passphraseFile < 0) key.passphraseFileFollows = true;
            }
        } else if (name == "--confirm-timeout") {
            if (!TakeValue(argc, argv, &i, name, inlineValue, &value, error)) return false;
            char* end = nullptr;
            const long seconds = strtol(value, &end, 10);
            // strtol alone would accept leading blanks and a sign, so the first character must be
            // a digit; *end refuses trailing text such as "60s". A number too large for long comes
            // back as LONG_MAX and fails the upper limit, which also keeps the cast to int exact.
            // The emptiness test comes first so that GetAt(0) has a character to read.
            if (value.IsEmpty() || *end != 0 || !isdigit(static_cast<unsigned char>(value.GetAt(0))) || seconds < 1 ||
                seconds > 86400) {
                error.Format("option %s needs a number of seconds from 1 to 86400", name.GetString());
                return false;
            }
            options->confirmTimeoutSeconds = int(seconds);
        } else if (name == "--workers") {
            if (!TakeValue(argc, argv, &i, name, inlineValue, &value, error)) return false;
            char* end = nullptr;
            const long count = strtol(value, &end, 10);
            // The same checks as for --confirm-timeout. 0 is refused here, since in AgentOptions
            // it stands for the default count.
            if (value.IsEmpty() || *end != 0 || !isdigit(static_cast<unsigned char>(value.GetAt(0))) || count < 1 ||
                count > 64) {
                error.Format("option %s needs a number of threads from 1 to 64", name.GetString());
                return false;
            }
            options->workers = int(count);
        } else if (inlineValue) {
            // Comes after the options that take values and before the plain flags, so
            // "--keep-going=yes" is refused instead of being read as the flag. The message has
            // only the part before '='.
            error.Format("option %s takes no value", name.GetString());
            return false;
        } else if (name == "--keep-going") {
            options->keepGoing = true;
        } else if (name == "-D") {
            options->foreground = true;
        } else if (name == "-s") {
            options->shell = kShellBourne;
        } else if (name == "-c") {
            options->shell = kShellC;
        } else if (name == "-k") {
            options->kill = true;
        } else if (name == "-h" || name == "--help") {
            // Parsing goes on after this, so a bad argument later on still makes the whole call
            // fail.
            options->help = true;
        } else if (name == "-V" || name == "--version") {
            options->version = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '-' && argv[i][1] != 0) {
            // "-phunter2": options are single letters, and what follows the
            // letter may be a value typed in the wrong place.
            error.Format("unknown option -%c", argv[i][1]);
            return false;
        } else if (argv[i][0] == '-') {
            // Names starting with "--" that matched nothing arrive here, as do a lone "-" and a
            // bare "--", which does not end the options.
            error.Format("unknown option %s", name.GetString());
            return false;
        } else {
            // Not echoed: it may be a passphrase typed in the wrong place.
            error.Format("unexpected argument number %d (not an option; key files go after --key)", i);
            return false;
        }
    }
    // Tested after the loop, so it does not matter whether -k comes before or after the options it
    // conflicts with.
    if (options->kill && (!options->keys.empty() || options->foreground || !options->socketPath.IsEmpty())) {
        error = "-k takes no other options but -s or -c";
        return false;
    }
    return true;
}
