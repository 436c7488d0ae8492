/*
 * Reads the Argon2 lines of a PPK file and turns them, with a passphrase, into key material.
 * PpkReadArgon2Lines goes through the five lines in file order, stopping at the first bad one, and
 * then has PpkArgon2LimitText judge the numbers together. Only lines that passed may go on to
 * PpkDeriveKeys, which treats a refusal by Argon2 for any reason but memory as fatal. The line
 * copies made on the way are freed by the function that read them.
 */
#include "keyfiles/ppk_key_derivation.h"

#include <cstring>

#include "framework/base/memory.h"
#include "keyfiles/key_file_errors.h"

namespace {

// Keeps a malformed number apart from one that is too large, because the two are reported with
// different texts.
enum NumberLine { kNumberRead, kNumberMalformed, kNumberAboveCap };

// A value line that must be a number of decimal digits only. A number
// above cap is kNumberAboveCap (its digits are still all checked, but no
// longer added up, so nothing overflows).
NumberLine ReadNumberLine(PpkLineReader* reader, const char* header, uint32_t cap, uint32_t* number) {
    if (!PpkReadHeader(reader, header)) return kNumberMalformed;
    int32_t length = 0;
    char* text = PpkReadValueLine(reader, &length);
    if (!text) return kNumberMalformed;
    // An empty value has no digit to fail in the loop, so it is made malformed here.
    NumberLine result = length > 0 ? kNumberRead : kNumberMalformed;
    uint32_t value = 0;
    for (int32_t i = 0; result != kNumberMalformed && i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            result = kNumberMalformed;
        } else if (result == kNumberRead) {
            // value <= cap < 2^31 here, so value * 10 + 9 fits 32 bits.
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // With a cap of 16, "17" goes 1, then 17, and is above the cap; "17x" ends as
            // malformed, because the loop goes on checking characters. Leading zeros do no harm:
            // "0016" reads as 16.
            if (value > cap) result = kNumberAboveCap;
        }
    }
    FreeMemory(text);
    if (result == kNumberRead) *number = value;
    return result;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The salt: hexadecimal digit pairs. Null when read; otherwise the reason.
const char* ReadSaltLine(PpkLineReader* reader, PpkArgon2Lines* lines) {
    if (!PpkReadHeader(reader, "Argon2-Salt")) return kReaderFormatError;
    int32_t length = 0;
    char* text = PpkReadValueLine(reader, &length);
    if (!text) return kReaderFormatError;
    // The even length is tested first, so text[i + 1] stays inside the value in the loop below.
    bool ok = length % 2 == 0;
    for (int32_t i = 0; ok && i < length; i += 2) ok = HexDigit(text[i]) >= 0 && HexDigit(text[i + 1]) >= 0;
    const char* error = ok ? nullptr : kReaderFormatError;
    // Tested only for well-formed digits: 14 digits (7 bytes) get the salt length text, while 15
    // digits are a format error. This must come before the copy, as it keeps the writes within the
    // 64 bytes of lines->salt.
    if (ok && (length < static_cast<int32_t>(2 * kPpkMinArgon2Salt) ||
               length > static_cast<int32_t>(2 * kPpkMaxArgon2Salt))) {
        error = kPpkArgon2SaltLength;
    }
    for (int32_t i = 0; !error && i < length; i += 2) {
        // For example, "a7" gives 10 * 16 + 7 = 167.
        lines->salt[i / 2] = static_cast<unsigned char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
    }
    if (!error) lines->saltLength = static_cast<size_t>(length / 2);
    FreeMemory(text);
    return error;
}

// Sets *error before each step that can fail, so it holds a text even on success; the caller
// overwrites it later.
bool ReadKeyDerivationLine(PpkLineReader* reader, Argon2Type* type, const char** error) {
    *error = kReaderFormatError;
    if (!PpkReadHeader(reader, "Key-Derivation")) return false;
    char* text = PpkReadValueLine(reader, nullptr);
    if (!text) return false;
    *error = kPpkUnknownKeyDerivation;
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

// The order decides which text a file gets when several limits are broken. Lanes come first
// because the least memory depends on them.
const char* PpkArgon2LimitText(const Argon2Parameters& p) {
    if (p.lanes < 1) return kPpkArgon2NoLanes;
    if (p.lanes > kPpkMaxArgon2Lanes) return kPpkArgon2TooManyLanes;
    if (p.memoryKiB > kPpkMaxArgon2MemoryKiB) return kPpkArgon2TooMuchMemory;
    // With lanes already known to be 1 to 16, the product is at most 128 and cannot wrap.
    if (p.memoryKiB < 8 * p.lanes) return kPpkArgon2TooLittleMemory;
    if (p.passes < 1) return kPpkArgon2NoPasses;
    // Multiplied in 64 bits, as 262144 KiB x 2097152 passes would not fit 32. At 262144 KiB, 8
    // passes give exactly 2097152 and are allowed; 9 give 2359296 and are refused.
    if (static_cast<uint64_t>(p.memoryKiB) * p.passes > kPpkMaxArgon2MemoryPasses) return kPpkArgon2TooMuchWork;
    return nullptr;
}

bool PpkArgon2ParametersWithinCaps(const Argon2Parameters& parameters) {
    return PpkArgon2LimitText(parameters) == nullptr;
}

bool PpkReadArgon2Lines(PpkLineReader* reader, PpkArgon2Lines* lines, const char** error) {
    *lines = PpkArgon2Lines{};
    Argon2Parameters& p = lines->parameters;
    if (!ReadKeyDerivationLine(reader, &p.type, error)) return false;
    struct NumberField {
        const char* header;
        uint32_t cap;
        const char* aboveCap;
        uint32_t* number;
    };
    // Passes above the memory x passes cap exceed it whatever the memory.
    const NumberField fields[] = {
        {"Argon2-Memory", kPpkMaxArgon2MemoryKiB, kPpkArgon2TooMuchMemory, &p.memoryKiB},
        {"Argon2-Passes", static_cast<uint32_t>(kPpkMaxArgon2MemoryPasses), kPpkArgon2TooMuchWork, &p.passes},
        {"Argon2-Parallelism", kPpkMaxArgon2Lanes, kPpkArgon2TooManyLanes, &p.lanes},
    };
    // Stops at the first bad line, since the reader's position means nothing after a failed read.
    for (const NumberField& field : fields) {
        const NumberLine read = ReadNumberLine(reader, field.header, field.cap, field.number);
        if (read != kNumberRead) {
            *error = read == kNumberAboveCap ? field.aboveCap : kReaderFormatError;
            return false;
        }
    }
    *error = ReadSaltLine(reader, lines);
    // Catches what a cap on one line cannot: zeros, memory too small for the lanes, and memory
    // times passes. A salt error takes precedence over these.
    if (!*error) *error = PpkArgon2LimitText(p);
    return *error == nullptr;
}

bool PpkDeriveKeys(const PpkArgon2Lines& lines, const char* passphrase, size_t passphraseLength,
                   PpkDerivedKeys* keys) {
    // Tells a failed allocation, which the caller can report, from refused parameters, which mean
    // the caps and Argon2 disagree.
    bool outOfMemory = false;
    if (Argon2Derive(lines.parameters, passphrase, passphraseLength, lines.salt, lines.saltLength, nullptr, 0,
                     nullptr, 0, keys->bytes, sizeof keys->bytes, &outOfMemory)) {
        return true;
    }
    // Within the caps Argon2 accepts the parameters: only memory can fail.
    if (!outOfMemory) FatalError("Argon2 refused parameters within the PPK caps");
    return false;
}
