// CAgentCore::AddKeyFile: one key file's key into the key store. Lives with
// the key-file readers so that the agent core does not depend on them.
#include <cstring>

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "framework/base/critical_section.h"
#include "keyfiles/key_file_errors.h"
#include "keyfiles/key_file_type.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/rsa.h"
#include "keyfiles/ssh1_key_reader.h"
#include "agent/user_key.h"
#include "pubkey/wire_encoding.h"

namespace {

constexpr size_t kPassphraseBufferSize = 512;

const char kKeyListFullMessage[] = "This key would make the agent's key list too long for one reply";
const char kKeyFileNoPassphraseReason[] = "the key is encrypted and no passphrase was given";

// Skips one string at *pos of list[0..length-1]; false when it does not fit.
bool SkipString(const unsigned char* list, int32_t length, int32_t* pos) {
    WireCursor cursor = {list + *pos, length - *pos};
    int32_t n = 0;
    if (!GetString(&cursor, &n)) return false;
    *pos += 4 + n;
    return true;
}

enum DuplicateResult { kNotHeld, kHeld, kBrokenList };

// Looks for an entry of an identity list body that starts with the public
// form p[0..pLength-1].
DuplicateResult FindPublicForm(const unsigned char* list, int32_t length, const unsigned char* p, int32_t pLength,
                               bool ssh1) {
    if (length < 4) return kBrokenList;
    const int32_t count = UnsignedToInt(LoadBigEndian32(list));
    int32_t pos = 4;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t remaining = length - pos;
        if (pLength <= remaining && std::memcmp(list + pos, p, static_cast<size_t>(pLength)) == 0) return kHeld;
        if (ssh1) {
            const int32_t publicLength = Ssh1PublicBlobLength(list + pos, remaining);
            if (publicLength < 0) return kBrokenList;
            pos += publicLength;
        } else if (!SkipString(list, length, &pos)) {
            return kBrokenList;
        }
        if (!SkipString(list, length, &pos)) return kBrokenList;  // the comment
    }
    return kNotHeld;
}

// The passphrase for the attempt: the working buffer on the stack when it
// fits (at most 511 bytes), otherwise a heap copy of exactly its size, so a
// longer passphrase is used in full. Both are wiped after the attempt.
class AttemptPassphrase {
public:
    explicit AttemptPassphrase(const char* passphrase) {
        std::memset(m_buffer, 0, sizeof m_buffer);
        m_length = std::strlen(passphrase);
        if (m_length < kPassphraseBufferSize) {
            std::memcpy(m_buffer, passphrase, m_length);
            m_text = m_buffer;
        } else {
            m_heap = static_cast<char*>(AllocArray(static_cast<uint32_t>(m_length) + 1, 1));
            std::memcpy(m_heap, passphrase, m_length + 1);
            m_text = m_heap;
        }
    }
    ~AttemptPassphrase() {
        WipeMemory(m_buffer, sizeof m_buffer);
        if (m_heap) {
            WipeMemory(m_heap, m_length + 1);
            FreeMemory(m_heap);
        }
    }
    AttemptPassphrase(const AttemptPassphrase&) = delete;
    AttemptPassphrase& operator=(const AttemptPassphrase&) = delete;

    const char* text() const { return m_text; }

private:
    char m_buffer[kPassphraseBufferSize];
    char* m_heap = nullptr;
    size_t m_length = 0;
    const char* m_text = nullptr;
};

// The key's public part in the form the identity list entries start with:
// the SSH-1 public key form, or the PPK public blob as a string. Null, with
// the reader's reason in *error, when the file's public part cannot be read.
unsigned char* ReadPublicForm(const unsigned char* data, int length, bool ssh1, int32_t* publicLength,
                              const char** error) {
    unsigned char* publicForm = nullptr;
    if (ssh1) {
        if (!ReadSsh1PublicPart(data, length, &publicForm, publicLength, nullptr, error)) return nullptr;
        return publicForm;
    }
    int32_t blobLength = 0;
    unsigned char* blob = ReadPpkPublicBlob(data, length, nullptr, &blobLength, nullptr, error);
    if (!blob) return nullptr;
    // The blob came out of the file, so blobLength + 4 cannot wrap.
    *publicLength = blobLength + 4;
    publicForm = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(*publicLength), 1));
    PutString(publicForm, blob, blobLength);
    FreeMemory(blob);
    return publicForm;
}

// Whether the list of the file's kind holds the public form. The caller
// holds the core's lock.
DuplicateResult FindHeldKey(CAgentCore& core, bool ssh1, const unsigned char* publicForm, int32_t publicLength) {
    int listLength = 0;
    unsigned char* list = ssh1 ? core.BuildSsh1IdentityList(&listLength) : core.BuildSsh2IdentityList(&listLength);
    const DuplicateResult held = FindPublicForm(list, listLength, publicForm, publicLength, ssh1);
    FreeMemory(list);
    return held;
}

// The private key of a file, of one kind or the other.
struct LoadedKey {
    RsaKey* ssh1Key = nullptr;
    UserKey* ssh2Key = nullptr;
};

// Whether the file's private part is encrypted. PPK: its Encryption line
// says aes256-cbc (any other value but none fails when the file is read).
bool FileIsEncrypted(const unsigned char* data, int length, bool ssh1) {
    return ssh1 ? Ssh1KeyFileIsEncrypted(data, length) : PpkFileIsEncrypted(data, length);
}

// "256 MiB", or "1000 KiB" when not a whole number of MiB.
CString MemoryText(uint32_t kib) {
    CString text;
    if (kib % 1024 == 0) {
        text.Format("%u MiB", static_cast<unsigned>(kib / 1024));
    } else {
        text.Format("%u KiB", static_cast<unsigned>(kib));
    }
    return text;
}

// Sorts a reader's error text into the failure kinds of KeyFileOutcome.
KeyFileFailure FailureOfReaderError(const char* error) {
    if (error == kReaderWrongPassphrase) return kKeyFileWrongPassphrase;
    if (error == kPpkArgon2OutOfMemory) return kKeyFileOutOfMemory;
    if (IsPpkArgon2LimitError(error)) return kKeyFileBeyondLimits;
    return kKeyFileDamaged;
}

// One attempt, with the given passphrase: a file that is not encrypted
// loads whatever it is, and an encrypted one is tried only with a
// passphrase that is not empty (puttygen encrypts with no other), so a
// wrong passphrase costs one key derivation (one Argon2 run for a version
// 3 file) and the reason is that attempt's. False, nothing loaded, with
// the reason in *outcome. Shows no version 1 warning.
bool LoadPrivateKey(const unsigned char* data, int length, bool ssh1, const char* passphrase, LoadedKey* loaded,
                    KeyFileOutcome* outcome) {
    const bool encrypted = FileIsEncrypted(data, length, ssh1);
    if (encrypted && passphrase[0] == '\0') {
        outcome->failure = kKeyFileNoPassphrase;
        outcome->reason = kKeyFileNoPassphraseReason;
        return false;
    }
    AttemptPassphrase words(passphrase);
    const char* error = nullptr;
    if (ssh1) {
        RsaKey* key = AllocZeroedOf<RsaKey>();
        const int result = LoadSsh1Key(data, length, key, words.text(), &error);
        if (result == 1) {
            loaded->ssh1Key = key;
            return true;
        }
        ReleaseRsaKey(key);
        // The public part read, so what fails now is the private section,
        // which a wrong passphrase (past the two check bytes, once in 65,536
        // tries) garbles as surely as damage does.
        if (encrypted) error = kReaderWrongPassphrase;
    } else {
        uint32_t memoryKiB = 0;
        UserKey* key = LoadPpkKey(data, length, words.text(), &error, &memoryKiB, false);
        if (key && key != WrongPassphrase) {
            loaded->ssh2Key = key;
            return true;
        }
        if (key == WrongPassphrase) error = kReaderWrongPassphrase;
        if (error == kPpkArgon2OutOfMemory) {
            outcome->failure = kKeyFileOutOfMemory;
            outcome->reason.Format("%s: %s", error, MemoryText(memoryKiB).GetString());
            return false;
        }
    }
    if (!error) error = kReaderFormatError;
    outcome->failure = FailureOfReaderError(error);
    outcome->reason = error;
    return false;
}

// The certified key alone, with the certificate's comment: the second
// identity of a certified key file. Null for a key that is no certificate.
UserKey* NewPlainIdentity(const UserKey* certified) {
    const KeyAlgorithm* plain = nullptr;
    void* keyData = NewPlainKeyOfCertified(certified->algorithm, certified->keyData, &plain);
    if (!keyData) return nullptr;
    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = plain;
    key->keyData = keyData;
    key->comment = DuplicateString(certified->comment ? certified->comment : "");
    return key;
}

// Adds the loaded key to its list. An equal key already held (same
// modulus, same public blob; it may have come in while this file was being
// read) keeps its place; a key that is not added is released. A
// certificate comes with its key as a second identity (as ssh-add adds a
// key and its -cert.pub); when one of the two does not fit the list,
// neither is added. The caller holds the core's lock.
KeyAddResult StoreKey(CAgentCore& core, const LoadedKey& loaded) {
    if (loaded.ssh1Key) {
        const KeyAddResult added = core.AddSsh1Key(loaded.ssh1Key);
        if (added != kKeyAdded) ReleaseRsaKey(loaded.ssh1Key);
        return added;
    }
    UserKey* plain = NewPlainIdentity(loaded.ssh2Key);
    const KeyAddResult added = core.AddSsh2Key(loaded.ssh2Key);
    if (added == kKeyListFull) {
        DestroyUserKey(loaded.ssh2Key);
        DestroyUserKey(plain);
        return added;
    }
    if (plain) {
        const KeyAddResult plainAdded = core.AddSsh2Key(plain);
        if (plainAdded != kKeyAdded) DestroyUserKey(plain);
        if (plainAdded == kKeyListFull) {
            if (added == kKeyAdded) {
                CountedTreeDelete(core.m_ssh2Keys, loaded.ssh2Key);
                DestroyUserKey(loaded.ssh2Key);
            }
            return kKeyListFull;
        }
    }
    if (added != kKeyAdded) DestroyUserKey(loaded.ssh2Key);
    return added;
}

// For a certified key file, the identity-list form of the certified key
// alone (string plain blob); null for any other file, and for a certified
// file whose certificate is refused, with the certificate's reason in
// *refused ("the CA signature does not verify", ...).
unsigned char* ReadPlainPublicForm(const unsigned char* data, int length, int32_t* publicLength, CString* refused) {
    const char* algorithmName = nullptr;
    int32_t blobLength = 0;
    const char* error = nullptr;
    unsigned char* blob = ReadPpkPublicBlob(data, length, &algorithmName, &blobLength, nullptr, &error);
    if (!blob) return nullptr;
    unsigned char* form = nullptr;
    const CertificateKind* kind = FindCertificateKind(reinterpret_cast<const unsigned char*>(algorithmName),
                                                      static_cast<int32_t>(std::strlen(algorithmName)));
    CString reason;
    Certificate* certificate = kind ? ParseCertificate(blob, blobLength, kind, &reason) : nullptr;
    if (certificate) {
        *publicLength = certificate->plainLength + 4;
        form = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(*publicLength), 1));
        PutString(form, certificate->plainBlob, certificate->plainLength);
        ReleaseCertificate(certificate);
    } else if (kind) {
        *refused = reason.IsEmpty() ? CString("it does not parse") : reason;
    }
    FreeMemory(blob);
    return form;
}

}  // namespace

int CAgentCore::AddKeyFile(const unsigned char* data, int length, const char* passphrase, CString& message) {
    return AddKeyFile(data, length, passphrase, message, nullptr);
}

int CAgentCore::AddKeyFile(const unsigned char* data, int length, const char* passphrase, CString& message,
                           KeyFileOutcome* outcome, Version1Warning warning) {
    KeyFileOutcome local;
    KeyFileOutcome& result = outcome ? *outcome : local;
    result = KeyFileOutcome{};
    if (!passphrase) passphrase = "";

    const int type = DetectKeyFileType(data, length);
    if (type != kKeyFileSsh1 && type != kKeyFilePpk) {
        message = "Wrong key format";
        result.failure = kKeyFileNotAKeyFile;
        return 0;
    }
    const bool ssh1 = type == kKeyFileSsh1;

    int32_t publicLength = 0;
    const char* error = nullptr;
    unsigned char* publicForm = ReadPublicForm(data, length, ssh1, &publicLength, &error);
    if (!publicForm) {
        message.Format("Couldn't load private key (%s)", error ? error : "");
        result.failure = kKeyFileNotAKeyFile;
        result.reason = error ? error : "";
        return 0;
    }
    // A certified key file is held when both its identities are. One
    // whose certificate is refused is refused with the certificate's
    // reason, before any passphrase is tried.
    int32_t plainLength = 0;
    CString refused;
    unsigned char* plainForm = ssh1 ? nullptr : ReadPlainPublicForm(data, length, &plainLength, &refused);
    if (!refused.IsEmpty()) {
        FreeMemory(publicForm);
        message = "Could not load private key";
        result.failure = kKeyFileDamaged;
        result.reason = "its certificate is refused: " + refused;
        return 0;
    }
    DuplicateResult held;
    {
        CSingleLock lock(m_lock);
        held = FindHeldKey(*this, ssh1, publicForm, publicLength);
        if (held == kHeld && plainForm) held = FindHeldKey(*this, ssh1, plainForm, plainLength);
    }
    FreeMemory(publicForm);
    FreeMemory(plainForm);
    if (held == kHeld) return 1;
    if (held == kBrokenList) {
        message = "Received broken key list?!";
        result.failure = kKeyFileNotTaken;
        result.reason = message;
        return 0;
    }

    if (!ssh1 && warning == kShowVersion1Warning && PpkFileVersion(data, length) == 1) ShowPpkVersion1Warning();
    LoadedKey loaded;
    if (!LoadPrivateKey(data, length, ssh1, passphrase, &loaded, &result)) {
        message = "Could not load private key";
        return 0;
    }
    // kKeyAlreadyHeld counts as held, as the check above does.
    KeyAddResult added;
    {
        CSingleLock lock(m_lock);
        added = StoreKey(*this, loaded);
    }
    if (added == kKeyListFull) {
        message = kKeyListFullMessage;
        result.failure = kKeyFileListFull;
        result.reason = message;
        return 0;
    }
    return 1;
}
