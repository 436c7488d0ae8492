// Argon2id at puttygen's default parameters (8192 KiB, 13 passes, 1 lane,
// an 80-byte tag) and the opening of a default version 3 key file, timed
// with a plain loop in every build (the i686 Windows build runs it under
// Wine). Natively it also times Debian's libargon2 on the same input,
// interleaved round by round, as the reference.
//
//   argon2_timing FIXTURES_DIR [ROUNDS]
//
// Prints one line per case: name, median milliseconds over ROUNDS rounds
// (default 9).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "crypto/argon2.h"
#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "bench/read_file.h"
#if defined(KEYFERRY_HAVE_ARGON2_REFERENCE)
#include "tests/support/argon2_reference.h"
#endif

namespace {

const char kPassphrase[] = "fixture-passphrase";
const unsigned char kSalt[16] = {0x25, 0x29, 0xce, 0x3d, 0xed, 0x36, 0x15, 0x61,
                                 0xee, 0x2b, 0xc9, 0xbe, 0x56, 0x7b, 0xc8, 0x0b};
const Argon2Parameters kDefaults = {Argon2Type::kArgon2id, 8192, 13, 1};

double Milliseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: argon2_timing FIXTURES_DIR [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const std::vector<unsigned char> file = ReadFile(std::string(argv[1]) + "/rsa2048-v3-default.ppk");
    if (file.empty()) {
        std::fprintf(stderr, "argon2_timing: cannot read rsa2048-v3-default.ppk in %s\n", argv[1]);
        return 1;
    }
    std::vector<double> ours, theirs, open;
    unsigned char tag[80], reference[80];
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        Argon2Derive(kDefaults, kPassphrase, sizeof kPassphrase - 1, kSalt, sizeof kSalt, nullptr, 0, nullptr, 0, tag,
                     sizeof tag);
        ours.push_back(Milliseconds(start));
#if defined(KEYFERRY_HAVE_ARGON2_REFERENCE)
        start = std::chrono::steady_clock::now();
        ReferenceArgon2(2, kDefaults.memoryKiB, kDefaults.passes, kDefaults.lanes, kPassphrase, sizeof kPassphrase - 1,
                        kSalt, sizeof kSalt, nullptr, 0, nullptr, 0, reference, sizeof reference);
        theirs.push_back(Milliseconds(start));
        if (std::memcmp(tag, reference, sizeof tag) != 0) {
            std::fprintf(stderr, "argon2_timing: the tags differ\n");
            return 1;
        }
#endif
        // What the plug-in does for an attachment: the whole AddKeyFile.
        CAgentCore* core = GetAgentCore();
        core->RemoveAllKeys();
        CString message;
        start = std::chrono::steady_clock::now();
        const int added = core->AddKeyFile(file.data(), static_cast<int>(file.size()), kPassphrase, message);
        open.push_back(Milliseconds(start));
        if (!added) {
            std::fprintf(stderr, "argon2_timing: %s\n", message.GetString());
            return 1;
        }
    }
    (void)reference;
    std::printf("Argon2id/8192KiB/13passes/keyferry %.2f\n", Median(ours));
    if (!theirs.empty()) std::printf("Argon2id/8192KiB/13passes/libargon2 %.2f\n", Median(theirs));
    std::printf("AddKeyFile/rsa2048-v3-default %.2f\n", Median(open));
    return 0;
}
