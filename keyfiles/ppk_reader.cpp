#include "keyfiles/ppk_reader.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/constant_time.h"
#include "agent/key_algorithms.h"
#include "crypto/hmac.h"
#include "framework/base/memory.h"
#include "framework/base/message_box.h"
#include "keyfiles/key_file_errors.h"
#include "keyfiles/key_file_type.h"
#include "keyfiles/ppk_key_derivation.h"
#include "keyfiles/ppk_lines.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "pubkey/wire_encoding.h"

namespace {

UserKey g_wrongPassphraseMarker{};

const char* const kNotPpk = kPpkNotPpk;
const char* const kFormatError = kReaderFormatError;
const char* const kWrongPassphrase = kReaderWrongPassphrase;
const char* const kMacFailed = kPpkMacFailed;
const char* const kCreateKeyFailed = kPpkCreateKeyFailed;

const char kMacKeyLabel[] = "putty-private-key-file-mac-key";  // 30 bytes, hashed without terminator

// Everything read from the file up to and including the public section.
struct PpkPublicPart {
    int version;  // 1, 2 or 3
    const KeyAlgorithm* algorithm;
    char* algorithmName;
    int32_t algorithmNameLength;
    char* encryption;
    int32_t encryptionLength;
    char* comment;
    int32_t commentLength;
    unsigned char* publicBlob;
    int32_t publicLength;
};

void ReleasePublicPart(PpkPublicPart* part) {
    FreeMemory(part->algorithmName);
    FreeMemory(part->encryption);
    FreeMemory(part->comment);
    FreeMemory(part->publicBlob);
    *part = PpkPublicPart{};
}

// First header: 3, 2 or 1 for the three version names, 0 for any other
// name, -1 when no header can be read at all.
int ReadVersionHeader(PpkLineReader* reader) {
    char name[kPpkMaxHeaderName];
    int32_t nameLength = 0;
    if (!PpkReadHeaderName(reader, name, &nameLength)) return -1;
    static const char kPrefix[] = "PuTTY-User-Key-File-";
    const int32_t prefixLength = sizeof kPrefix - 1;
    if (nameLength != prefixLength + 1 || std::memcmp(name, kPrefix, prefixLength) != 0) return 0;
    const char digit = name[prefixLength];
    return digit >= '1' && digit <= '3' ? digit - '0' : 0;
}

// A value line as text: up to its first zero byte, like every other text.
char* ReadTextLine(PpkLineReader* reader, int32_t* length) {
    char* value = PpkReadValueLine(reader, nullptr);
    if (value) *length = static_cast<int32_t>(std::strlen(value));
    return value;
}

// "Name: N" followed by N Base64 lines; the new section in *bytes.
bool ReadSection(PpkLineReader* reader, const char* header, unsigned char** bytes, int32_t* length) {
    if (!PpkReadHeader(reader, header)) return false;
    char* countText = PpkReadValueLine(reader, nullptr);
    if (!countText) return false;
    int32_t lines = 0;
    bool ok = PpkParseLineCount(countText, reader->length - reader->position, &lines);
    FreeMemory(countText);
    if (!ok) return false;
    *bytes = PpkReadBase64Section(reader, lines, length);
    return *bytes != nullptr;
}

// From the algorithm line through the public section. On failure everything
// read is released again.
bool ReadPublicPart(PpkLineReader* reader, PpkPublicPart* part) {
    bool ok = (part->algorithmName = ReadTextLine(reader, &part->algorithmNameLength)) != nullptr &&
              (part->algorithm = FindKeyAlgorithm(part->algorithmName)) != nullptr &&
              PpkReadHeader(reader, "Encryption") &&
              (part->encryption = ReadTextLine(reader, &part->encryptionLength)) != nullptr &&
              PpkReadHeader(reader, "Comment") &&
              (part->comment = ReadTextLine(reader, &part->commentLength)) != nullptr &&
              ReadSection(reader, "Public-Lines", &part->publicBlob, &part->publicLength);
    if (!ok) ReleasePublicPart(part);
    return ok;
}

// K = SHA-1(00000000 || passphrase) || SHA-1(00000001 || passphrase); only
// the first 32 bytes are the AES key.
void DeriveCipherKey(const char* passphrase, size_t passphraseLength, unsigned char key[32]) {
    unsigned char material[40];
    for (unsigned char counter = 0; counter < 2; ++counter) {
        const unsigned char prefix[4] = {0, 0, 0, counter};
        Sha1Hasher hasher;
        Sha1Begin(&hasher);
        Sha1Add(&hasher, prefix, sizeof prefix);
        Sha1Add(&hasher, passphrase, passphraseLength);
        Sha1Finish(&hasher, material + 20 * counter);
        WipeMemory(&hasher, sizeof hasher);
    }
    std::memcpy(key, material, 32);
    WipeMemory(material, sizeof material);
}

// SHA-1("putty-private-key-file-mac-key" [|| passphrase]).
void DeriveMacKey(const char* passphrase, size_t passphraseLength, unsigned char key[20]) {
    Sha1Hasher hasher;
    Sha1Begin(&hasher);
    Sha1Add(&hasher, kMacKeyLabel, sizeof kMacKeyLabel - 1);
    if (passphrase) Sha1Add(&hasher, passphrase, passphraseLength);
    Sha1Finish(&hasher, key);
    WipeMemory(&hasher, sizeof hasher);
}

// Versions 2 and 3 MAC five strings: the algorithm name, the Encryption
// value as read, the comment, the public blob and the private blob (as
// decrypted, padding included). A new buffer of exactly their size, or null
// when the sum would pass 2^31 (it cannot for a file that fits in memory).
unsigned char* JoinMacData(const PpkPublicPart& part, const unsigned char* privateBlob, int32_t privateLength,
                           int32_t* joinedLength) {
    const int64_t length = 20 + static_cast<int64_t>(part.algorithmNameLength) + part.encryptionLength +
                           part.commentLength + part.publicLength + privateLength;
    if (length > 0x7fffffff) return nullptr;
    unsigned char* joined = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(length), 1));
    // Every length is >= 0 and the sum fits, so PutString never refuses.
    unsigned char* out = joined;
    out += PutString(out, part.algorithmName, part.algorithmNameLength);
    out += PutString(out, part.encryption, part.encryptionLength);
    out += PutString(out, part.comment, part.commentLength);
    out += PutString(out, part.publicBlob, part.publicLength);
    PutString(out, privateBlob, privateLength);
    *joinedLength = static_cast<int32_t>(length);
    return joined;
}

// The integrity value of one file, by version:
//   1: SHA-1 of the private blob (Private-Hash) or HMAC-SHA-1 of it;
//   2: HMAC-SHA-1 of the five strings;
//   3: HMAC-SHA-256 of the five strings under the derived MAC key (none
//      for a plain file).
// The version 1 and 2 MAC key is SHA-1 of the label and, for an encrypted
// file, the passphrase. Writes 20 or 32 bytes to value and returns the
// count; 0 when the data cannot be joined.
size_t ComputeIntegrity(const PpkPublicPart& part, const unsigned char* privateBlob, int32_t privateLength,
                        bool macMode, bool encrypted, const char* passphrase, size_t passphraseLength,
                        const PpkDerivedKeys* derived, unsigned char value[32]) {
    const unsigned char* covered = privateBlob;
    int32_t coveredLength = privateLength;
    unsigned char* joined = nullptr;
    if (part.version >= 2) {
        joined = JoinMacData(part, privateBlob, privateLength, &coveredLength);
        if (!joined) return 0;
        covered = joined;
    }
    size_t valueLength = 20;
    if (part.version == 3) {
        HmacSha256Context c;
        HmacSetup(&c, derived ? derived->MacKey() : nullptr, derived ? kPpkMacKeyLength : 0);
        HmacAdd(&c, covered, static_cast<size_t>(coveredLength));
        HmacResult(&c, value);
        WipeMemory(&c, sizeof c);
        valueLength = 32;
    } else if (macMode) {
        unsigned char macKey[20];
        DeriveMacKey(encrypted ? passphrase : nullptr, passphraseLength, macKey);
        HmacSha1Once(macKey, sizeof macKey, covered, static_cast<size_t>(coveredLength), value);
        WipeMemory(macKey, sizeof macKey);
    } else {
        Sha1Once(covered, static_cast<size_t>(coveredLength), value);
    }
    if (joined) {
        WipeMemory(joined, static_cast<size_t>(coveredLength));
        FreeMemory(joined);
    }
    return valueLength;
}

// Computes the integrity value and compares its lowercase hexadecimal form
// with the stored text (as text, up to its first zero byte). True when they
// match.
bool CheckIntegrity(const PpkPublicPart& part, const unsigned char* privateBlob, int32_t privateLength,
                    bool macMode, bool encrypted, const char* passphrase, size_t passphraseLength,
                    const PpkDerivedKeys* derived, const char* stored) {
    unsigned char value[32];
    const size_t valueLength = ComputeIntegrity(part, privateBlob, privateLength, macMode, encrypted, passphrase,
                                                passphraseLength, derived, value);
    if (valueLength == 0) return false;
    static const char kHex[] = "0123456789abcdef";
    char text[65];
    for (size_t i = 0; i < valueLength; ++i) {
        text[2 * i] = kHex[value[i] >> 4];
        text[2 * i + 1] = kHex[value[i] & 15];
    }
    text[2 * valueLength] = '\0';
    // Same answer as comparing the texts with strcmp; the stored text's
    // length comes from the file, the computed value's bytes are compared in
    // constant time.
    bool match = std::strlen(stored) == 2 * valueLength && ConstantTimeEqual(text, stored, 2 * valueLength);
    WipeMemory(value, sizeof value);
    WipeMemory(text, sizeof text);
    return match;
}

// Everything read from the file after the public section: the private
// blob (wiped on release) and the stored integrity value.
struct PpkPrivatePart {
    bool encrypted = false;  // Encryption: aes256-cbc (else none)
    bool macMode = false;    // Private-MAC (else the version 1 Private-Hash)
    PpkArgon2Lines argon2{};  // an encrypted version 3 file's key derivation
    unsigned char* blob = nullptr;
    int32_t length = 0;
    char* stored = nullptr;
};

void ReleasePrivatePart(PpkPrivatePart* part) {
    if (part->blob) {
        WipeMemory(part->blob, static_cast<size_t>(part->length));
        FreeMemory(part->blob);
    }
    FreeMemory(part->stored);
    *part = PpkPrivatePart{};
}

// The integrity header: Private-MAC, or in a version 1 file Private-Hash.
bool ReadIntegrityHeader(PpkLineReader* reader, int version, bool* macMode) {
    char name[kPpkMaxHeaderName];
    int32_t nameLength = 0;
    if (!PpkReadHeaderName(reader, name, &nameLength)) return false;
    if (nameLength == 11 && std::memcmp(name, "Private-MAC", 11) == 0) {
        *macMode = true;
        return true;
    }
    if (version == 1 && nameLength == 12 && std::memcmp(name, "Private-Hash", 12) == 0) {
        *macMode = false;
        return true;
    }
    return false;
}

// The Encryption value (read with the public part), in an encrypted
// version 3 file the Argon2 lines (refused here, before anything is
// derived, when outside the caps), the Private-Lines section, the
// integrity header and its value. False at the first that is
// missing or malformed, *error saying why (it is kFormatError on entry);
// what was read stays in part for its release.
bool ReadPrivatePart(PpkLineReader* reader, const PpkPublicPart& publicPart, PpkPrivatePart* part,
                     const char** error) {
    if (std::strcmp(publicPart.encryption, "aes256-cbc") == 0) {
        part->encrypted = true;
    } else if (std::strcmp(publicPart.encryption, "none") != 0) {
        return false;
    }
    if (publicPart.version == 3 && part->encrypted && !PpkReadArgon2Lines(reader, &part->argon2, error)) return false;
    *error = kFormatError;
    if (!ReadSection(reader, "Private-Lines", &part->blob, &part->length)) return false;
    if (!ReadIntegrityHeader(reader, publicPart.version, &part->macMode)) return false;
    part->stored = PpkReadValueLine(reader, nullptr);
    return part->stored != nullptr;
}

// Decrypts the private blob in place. False, nothing derived or decrypted,
// without a passphrase or when the blob is not whole cipher blocks (*error
// stays kFormatError), or when Argon2's memory cannot be had (*error =
// kPpkArgon2OutOfMemory). A version 3 file's key and IV come from Argon2,
// and its MAC key is left in *derived; versions 1 and 2 derive with SHA-1
// and a zero IV.
bool DecryptPrivateBlob(int version, PpkPrivatePart* part, const char* passphrase, size_t passphraseLength,
                        PpkDerivedKeys* derived, const char** error) {
    if (passphrase == nullptr || part->length % 16 != 0) return false;
    if (version == 3) {
        if (!PpkDeriveKeys(part->argon2, passphrase, passphraseLength, derived)) {
            *error = kPpkArgon2OutOfMemory;
            return false;
        }
        AesContext c;
        AesSetKey(&c, derived->CipherKey(), 32);
        AesSetIv(&c, derived->CipherIv());
        AesCbcDecrypt(&c, part->blob, part->length);
        WipeMemory(&c, sizeof c);
        return true;
    }
    unsigned char key[32];
    DeriveCipherKey(passphrase, passphraseLength, key);
    Aes256CbcDecrypt(key, part->blob, part->length);
    WipeMemory(key, sizeof key);
    return true;
}

// A new UserKey of the public part's algorithm from both parts (the comment
// moves from the public part to the key), or null when createKey refuses.
UserKey* NewUserKey(PpkPublicPart* publicPart, const PpkPrivatePart& privatePart) {
    void* keyData = publicPart->algorithm->createKey(publicPart->publicBlob, publicPart->publicLength,
                                                     privatePart.blob, privatePart.length);
    if (!keyData) return nullptr;
    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = publicPart->algorithm;
    key->keyData = keyData;
    key->comment = publicPart->comment;
    publicPart->comment = nullptr;
    return key;
}

// Everything after the public part: read, decrypt, check, make the key.
// *error is kFormatError on entry and stays so for a malformed file.
UserKey* LoadPrivatePart(PpkLineReader* reader, PpkPublicPart* publicPart, PpkPrivatePart* privatePart,
                         const char* passphrase, const char** error, uint32_t* argon2MemoryKiB) {
    if (!ReadPrivatePart(reader, *publicPart, privatePart, error)) return nullptr;
    const size_t passphraseLength = passphrase ? std::strlen(passphrase) : 0;
    PpkDerivedKeys derived;
    if (privatePart->encrypted &&
        !DecryptPrivateBlob(publicPart->version, privatePart, passphrase, passphraseLength, &derived, error)) {
        if (*error == kPpkArgon2OutOfMemory && argon2MemoryKiB) {
            *argon2MemoryKiB = privatePart->argon2.parameters.memoryKiB;
        }
        return nullptr;
    }
    const bool match = CheckIntegrity(*publicPart, privatePart->blob, privatePart->length, privatePart->macMode,
                                      privatePart->encrypted, passphrase, passphraseLength,
                                      privatePart->encrypted && publicPart->version == 3 ? &derived : nullptr,
                                      privatePart->stored);
    WipeMemory(&derived, sizeof derived);
    if (!match) {
        // Only a passphrase can be wrong; a plain file that fails was changed.
        *error = privatePart->encrypted ? kWrongPassphrase : kMacFailed;
        return privatePart->encrypted ? WrongPassphrase : nullptr;
    }
    UserKey* key = NewUserKey(publicPart, *privatePart);
    *error = key ? nullptr : kCreateKeyFailed;
    return key;
}

}  // namespace

UserKey* const WrongPassphrase = &g_wrongPassphraseMarker;

const char kPpkVersion1WarningCaption[] = "PuTTY Key File Warning";
const char kPpkVersion1Warning[] =
    "You are loading an SSH-2 private key which has an\n"
    "old version of the file format. This means your key\n"
    "file is not fully tamperproof. Future versions of\n"
    "PuTTY may stop supporting this private key format,\n"
    "so we recommend you convert your key to the new\n"
    "format.\n"
    "\n"
    "You can perform this conversion by loading the key\n"
    "into PuTTYgen and then saving it again.";

int PpkFileVersion(const unsigned char* data, int32_t length) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    const int version = ReadVersionHeader(&reader);
    return version > 0 ? version : 0;
}

bool PpkFileIsEncrypted(const unsigned char* data, int32_t length) {
    return PpkFileEncryption(data, length) == kKeyFileEncrypted;
}

int PpkFileEncryption(const unsigned char* data, int32_t length) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    if (ReadVersionHeader(&reader) <= 0) return kKeyFilePlain;
    PpkPublicPart part{};
    if (!ReadPublicPart(&reader, &part)) return kKeyFilePlain;
    const int encryption = std::strcmp(part.encryption, "aes256-cbc") == 0 ? kKeyFileEncrypted
                           : std::strcmp(part.encryption, "none") == 0    ? kKeyFilePlain
                                                                          : kKeyFileUnknownCipher;
    ReleasePublicPart(&part);
    return encryption;
}

char* ReadPpkAlgorithmText(const unsigned char* data, int32_t length, int32_t* textLength) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    if (ReadVersionHeader(&reader) < 0) return nullptr;
    return PpkReadValueLine(&reader, textLength);
}

unsigned char* ReadPpkPublicBlob(const unsigned char* data, int32_t length, const char** algorithmName,
                                 int32_t* blobLength, char** comment, const char** error) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    if (ReadVersionHeader(&reader) <= 0) {
        *error = kNotPpk;
        return nullptr;
    }
    PpkPublicPart part{};
    if (!ReadPublicPart(&reader, &part)) {
        *error = kFormatError;
        return nullptr;
    }
    unsigned char* blob = part.publicBlob;
    part.publicBlob = nullptr;
    *blobLength = part.publicLength;
    if (algorithmName) *algorithmName = part.algorithm->name;
    if (comment) {
        *comment = part.comment;
        part.comment = nullptr;
    }
    ReleasePublicPart(&part);
    return blob;
}

void ShowPpkVersion1Warning() { ShowMessageBox(nullptr, kPpkVersion1Warning, kPpkVersion1WarningCaption, kMbOk); }

UserKey* LoadPpkKey(const unsigned char* data, int32_t length, const char* passphrase, const char** error,
                    uint32_t* argon2MemoryKiB, bool warnVersion1) {
    PpkLineReader reader;
    PpkStartReading(&reader, data, length);
    const int version = ReadVersionHeader(&reader);
    if (version < 0) {
        *error = nullptr;
        return nullptr;
    }
    if (version == 0) {
        *error = kNotPpk;
        return nullptr;
    }
    if (version == 1 && warnVersion1) ShowPpkVersion1Warning();

    *error = kFormatError;
    PpkPublicPart publicPart{};
    publicPart.version = version;
    if (!ReadPublicPart(&reader, &publicPart)) return nullptr;
    PpkPrivatePart privatePart;
    UserKey* result = LoadPrivatePart(&reader, &publicPart, &privatePart, passphrase, error, argon2MemoryKiB);
    ReleasePrivatePart(&privatePart);
    ReleasePublicPart(&publicPart);
    return result;
}
