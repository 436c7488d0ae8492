/*
 * Turns the Argon2 header lines of a PPK file into checked parameters and a salt, and later those
 * plus a passphrase into key bytes. The line helpers share one reader, each starting where the one
 * before stopped, so the first failure ends the parse. PpkDeriveKeys runs afterwards and relies on
 * the cap check that closes the parse.
 */
#include "keyfiles/ppk_key_derivation.h"

#include <cstring>

#include "framework/memory.h"

namespace {

// A value line that must be a number of decimal digits only, at most cap.
bool ReadNumberLine(PpkLineReader* reader, const char* header, uint32_t cap, uint32_t* number) {
    if (!PpkReadHeader(reader, header)) return false;
    int32_t length = 0;
    char* text = PpkReadValueLine(reader, &length);
    if (!text) return false;
    // An empty value fails here, while 0 gets through and is left to the final cap check. Leading
    // zeros are accepted: "0013" gives 13.
    bool ok = length > 0;
    uint32_t value = 0;
    for (int32_t i = 0; ok && i < length; ++i) {
        const char c = text[i];
        // value <= cap < 2^31 here, so value * 10 + 9 fits 32 bits.
        ok = c >= '0' && c <= '9' && (value = value * 10 + static_cast<uint32_t>(c - '0')) <= cap;
    }
    FreeMemory(text);
    if (ok) *number = value;
    return ok;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadSaltLine(PpkLineReader* reader, PpkArgon2Lines* lines) {
    if (!PpkReadHeader(reader, "Argon2-Salt")) return false;
    int32_t length = 0;
    char* text = PpkReadValueLine(reader, &length);
    if (!text) return false;
    // The even length keeps text[i + 1] below inside the line, and the upper limit keeps i / 2
    // inside the salt array.
    bool ok = length % 2 == 0 && length >= static_cast<int32_t>(2 * kPpkMinArgon2Salt) &&
              length <= static_cast<int32_t>(2 * kPpkMaxArgon2Salt);
    for (int32_t i = 0; ok && i < length; i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        ok = high >= 0 && low >= 0;
        // The digits "a7" give 10 * 16 + 7 = 167.
        if (ok) lines->salt[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    if (ok) lines->saltLength = static_cast<size_t>(length / 2);
    FreeMemory(text);
    return ok;
}

bool ReadKeyDerivationLine(PpkLineReader* reader, Argon2Type* type) {
    if (!PpkReadHeader(reader, "Key-Derivation")) return false;
    char* text = PpkReadValueLine(reader, nullptr);
    if (!text) return false;
    bool ok = true;
    if (std::strcmp(text, "Argon2id") == 0) {
        *type = Argon2Type::kArgon2id;
    } else if (std::strcmp(text, "Argon2i") == 0) {
        *type = Argon2Type::kArgon2i;
    } else if (std::strcmp(text, "Argon2d") == 0) {
        *type = Argon2Type::kArgon2d;
    } else {
        ok = false;
    }
    FreeMemory(text);
    return ok;
}

}  // namespace

bool PpkArgon2ParametersWithinCaps(const Argon2Parameters& p) {
    if (p.lanes < 1 || p.lanes > kPpkMaxArgon2Lanes) return false;
    // lanes is at most 16 by now, so 8 * lanes cannot wrap; 4 lanes need at least 32 KiB.
    if (p.memoryKiB > kPpkMaxArgon2MemoryKiB || p.memoryKiB < 8 * p.lanes) return false;
    if (p.passes < 1) return false;
    // Multiplied in 64 bits because the product of two accepted numbers can pass 32. At 262144
    // KiB, 8 passes give exactly 2097152 and are accepted; 9 are refused.
    return static_cast<uint64_t>(p.memoryKiB) * p.passes <= kPpkMaxArgon2MemoryPasses;
}

bool PpkReadArgon2Lines(PpkLineReader* reader, PpkArgon2Lines* lines) {
    *lines = PpkArgon2Lines{};
    Argon2Parameters& p = lines->parameters;
    // The cap check comes last because it weighs memory against lanes and passes, which no single
    // line can settle.
    return ReadKeyDerivationLine(reader, &p.type) &&
           ReadNumberLine(reader, "Argon2-Memory", kPpkMaxArgon2MemoryKiB, &p.memoryKiB) &&
           ReadNumberLine(reader, "Argon2-Passes", static_cast<uint32_t>(kPpkMaxArgon2MemoryPasses), &p.passes) &&
           ReadNumberLine(reader, "Argon2-Parallelism", kPpkMaxArgon2Lanes, &p.lanes) && ReadSaltLine(reader, lines) &&
           PpkArgon2ParametersWithinCaps(p);
}

void PpkDeriveKeys(const PpkArgon2Lines& lines, const char* passphrase, size_t passphraseLength,
                   PpkDerivedKeys* keys) {
    // Within the caps Argon2 accepts the parameters, so this always writes.
    if (!Argon2Derive(lines.parameters, passphrase, passphraseLength, lines.salt, lines.saltLength, nullptr, 0,
                      nullptr, 0, keys->bytes, sizeof keys->bytes)) {
        // There is no result to report a refusal with, and the caller uses the bytes as key and IV
        // straight away.
        FatalError("Argon2 refused parameters within the PPK caps");
    }
}
