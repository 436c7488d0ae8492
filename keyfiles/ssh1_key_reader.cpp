#include "keyfiles/ssh1_key_reader.h"

#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/des.h"
#include "crypto/md5.h"
#include "framework/base/memory.h"
#include "keyfiles/key_file_errors.h"
#include "pubkey/wire_encoding.h"

namespace {

const char kIdentification[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";  // 32 bytes; the file's zero byte follows
constexpr int32_t kIdentificationLength = 32;

const char* const kNotSsh1 = kSsh1NotSsh1;
const char* const kFormatError = kReaderFormatError;
const char* const kWrongPassphrase = kReaderWrongPassphrase;
const char* const kVerifyFailed = kSsh1VerifyFailed;

constexpr unsigned char kCipherNone = 0;
constexpr unsigned char kCipherTripleDes = 3;

// Resetting the whole record after the release leaves no stale field behind for the next attempt.
void ClearKey(RsaKey* key) {
    ReleaseRsaKeyFields(key);
    *key = RsaKey{};
}

// Reads one SSH-1 integer at *pos of section[0..length-1] into *out.
bool ReadInteger(const unsigned char* section, int32_t length, int32_t* pos, Bignum* out) {
    // The reader gets only the bytes left after *pos, and *pos stays put on failure.
    int32_t used = BignumReadSsh1(section + *pos, length - *pos, out);
    if (used < 0) return false;
    *pos += used;
    return true;
}

// Decrypts (when asked) and reads the private section into key. Results as
// ParseSsh1KeyBody.
int ReadPrivateSection(const unsigned char* section, int32_t length, bool encrypted, const char* passphrase,
                       RsaKey* key, const char** error) {
    // A private copy, zero-filled up to a multiple of 8 for the cipher.
    const int64_t rounded = (static_cast<int64_t>(length) + 7) / 8 * 8;  // <= 0x80000000 - 1 + 7, needs 64 bits
    if (rounded > 0x7fffffff) {
        *error = kFormatError;
        return 0;
    }
    const size_t copyLength = static_cast<size_t>(rounded);
    unsigned char* copy = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(rounded), 1));
    std::memset(copy, 0, copyLength);
    if (length > 0) std::memcpy(copy, section, static_cast<size_t>(length));
    if (encrypted) {
        unsigned char cipherKey[16];
        Md5Once(passphrase, passphrase ? std::strlen(passphrase) : 0, cipherKey);
        TripleDesDecrypt16(cipherKey, copy, static_cast<int32_t>(rounded));
        WipeMemory(cipherKey, sizeof cipherKey);
    }

    int result = 0;
    int32_t pos = 4;
    if (length < 4) {
        *error = kFormatError;
    } else if (!ConstantTimeEqual(copy, copy + 2, 2)) {  // decrypted check bytes
        *error = kWrongPassphrase;
        result = -1;
    } else if (!ReadInteger(copy, length, &pos, &key->privateExponent) ||
               !ReadInteger(copy, length, &pos, &key->iqmp) || !ReadInteger(copy, length, &pos, &key->q) ||
               !ReadInteger(copy, length, &pos, &key->p)) {
        *error = kFormatError;
    } else if (!RsaCheckKey(key)) {
        *error = kVerifyFailed;
    } else {
        result = 1;
    }
    WipeMemory(copy, copyLength);
    FreeMemory(copy);
    return result;
}

// The identification check shared by both entry points: 1 to go on, 0 to
// fail (error written only when there are at least 32 bytes).
bool CheckIdentification(const unsigned char* data, int32_t length, const char** error) {
    if (length < kIdentificationLength) return false;
    if (std::memcmp(data, kIdentification, kIdentificationLength) != 0) {
        if (error) *error = kNotSsh1;
        return false;
    }
    return true;
}

}  // namespace

// Presets the format error, so the early returns need not write it; ReadPrivateSection replaces it
// where another text applies. After success the preset is still there, so callers must look at the
// result first.
int ParseSsh1KeyBody(const unsigned char* body, int32_t length, RsaKey* key, bool publicOnly,
                     const char* passphrase, char** comment, const char** error) {
    *error = kFormatError;
    int32_t pos = 0;
    // Zero byte, cipher type, four reserved zero bytes.
    if (length < 6 || body[0] != 0) return 0;
    const unsigned char cipher = body[1];
    if (cipher != kCipherNone && cipher != kCipherTripleDes) return 0;
    if (body[2] != 0 || body[3] != 0 || body[4] != 0 || body[5] != 0) return 0;
    pos = 6;

    int32_t used = ReadSsh1PublicKey(body + pos, length - pos, key, kRsaModulusFirst);
    if (used < 0) {
        ClearKey(key);
        return 0;
    }
    pos += used;

    if (length - pos < 4) {
        ClearKey(key);
        return 0;
    }
    const int32_t commentLength = UnsignedToInt(LoadBigEndian32(body + pos));
    pos += 4;
    // Comparing with the bytes left, rather than adding commentLength to pos, avoids a signed
    // overflow on a huge length.
    if (commentLength < 0 || commentLength > length - pos) {
        ClearKey(key);
        return 0;
    }
    key->comment = NewTextFromBytes(body + pos, commentLength);
    pos += commentLength;

    int result = 1;
    if (!publicOnly) {
        result = ReadPrivateSection(body + pos, length - pos, cipher == kCipherTripleDes, passphrase, key, error);
    }
    if (result != 1) {
        ClearKey(key);
        return result;
    }
    // Copied only once nothing can fail any more, so a failed parse leaves *comment unwritten. The
    // record keeps its own text.
    if (comment) *comment = DuplicateString(key->comment);
    return 1;
}

int ReadSsh1PublicPart(const unsigned char* data, int32_t length, unsigned char** blob, int32_t* blobLength,
                       char** comment, const char** error) {
    *blob = nullptr;
    *blobLength = 0;
    if (!CheckIdentification(data, length, error)) return 0;
    RsaKey key{};
    // A local error keeps the preset text of a successful parse from reaching the caller.
    const char* bodyError = nullptr;
    if (ParseSsh1KeyBody(data + kIdentificationLength, length - kIdentificationLength, &key, true, nullptr, comment,
                         &bodyError) != 1) {
        *error = bodyError;
        return 0;
    }
    *blob = Ssh1PublicBlob(&key, blobLength);
    ClearKey(&key);
    return 1;
}

int LoadSsh1Key(const unsigned char* data, int32_t length, RsaKey* key, const char* passphrase,
                const char** error) {
    if (!CheckIdentification(data, length, error)) return 0;
    const char* bodyError = nullptr;
    int result = ParseSsh1KeyBody(data + kIdentificationLength, length - kIdentificationLength, key, false,
                                  passphrase, nullptr, &bodyError);
    if (result != 1 && error) *error = bodyError;
    return result;
}

bool Ssh1KeyFileIsEncrypted(const unsigned char* data, int32_t length) {
    // The length test comes first because the cipher type is at index 33, after the identification
    // (0 to 31) and the zero byte (32), so 34 bytes are needed.
    return length > kIdentificationLength + 1 && std::memcmp(data, kIdentification, kIdentificationLength) == 0 &&
           data[kIdentificationLength + 1] == kCipherTripleDes;
}
