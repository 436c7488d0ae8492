// Which requests must wait for the user's yes (keys that ask before use),
// and the description of the key that a confirmation shows.
#include <cstring>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "agent/ssh1_keys.h"
#include "agent/user_key.h"
#include "framework/base/byte_order.h"
#include "framework/base/memory.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/fingerprint.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

// Fills subject with the comment, algorithm name and SHA-256 fingerprint. The caller holds m_lock,
// as key belongs to the list.
void DescribeSsh2Key(const UserKey* key, KeyUseSubject* subject) {
    subject->comment = key->comment ? key->comment : "";
    subject->keyType = key->algorithm->name;
    // Zeroed, so the fingerprint is an empty text when no public blob can be had.
    char sha256[kSha256FingerprintLength + 1] = {};
    // A certificate is known by its certified key's fingerprint, as
    // ssh-add -l and the key list show it.
    const Certificate* certificate = CertificateOfKey(key->algorithm, key->keyData);
    if (certificate) {
        WriteBlobSha256Fingerprint(certificate->plainBlob, certificate->plainLength, sha256);
    } else {
        int blobLength = 0;
        unsigned char* blob = key->algorithm->publicBlob(key->keyData, &blobLength);
        if (blob) WriteBlobSha256Fingerprint(blob, blobLength, sha256);
        FreeMemory(blob);
    }
    subject->fingerprint = sha256;
}

void DescribeSsh1Key(const RsaKey* key, KeyUseSubject* subject) {
    subject->comment = key->comment ? key->comment : "";
    subject->keyType = "ssh1";
    char sha256[kSha256FingerprintLength + 1] = {};
    Ssh1Sha256Fingerprint(key, sha256);
    subject->fingerprint = sha256;
}

}  // namespace

// Finds the key that a sign request or SSH-1 challenge names and reports whether it asks before
// use. False also covers a malformed message, another message type and a key that is not held;
// subject is then untouched.
bool CAgentCore::RequestNeedsConfirmation(const unsigned char* request, int length, KeyUseSubject* subject) {
    if (!request || length < 5) return false;
    const uint32_t declared = LoadBigEndian32(request);
    // The declared length counts the type byte but not its own four bytes: a 9-byte request may
    // declare at most 5, which leaves a 4-byte body.
    if (declared < 1 || declared > static_cast<uint32_t>(length - 4)) return false;
    WireCursor body = {request + 5, static_cast<int32_t>(declared - 1)};
    // Held until return, so the key found cannot leave its list while it is being described.
    CSingleLock lock(m_lock);
    if (request[4] == kSsh2SignRequest) {
        int32_t blobLength = 0;
        const unsigned char* blob = GetString(&body, &blobLength);
        if (!blob) return false;
        // The probe borrows the request's bytes, so the lookup needs no key record.
        KeyBlobRef probe = {blob, blobLength};
        const UserKey* key =
            static_cast<const UserKey*>(CountedTreeFind(m_ssh2Keys, &probe, CompareBlobWithSsh2Key));
        if (!key || !key->confirmUse) return false;
        // With a null subject the caller gets just the yes or no.
        if (subject) DescribeSsh2Key(key, subject);
        return true;
    }
    if (request[4] == kSsh1RsaChallenge) {
        const RsaKey* key = FindSsh1KeyOfChallenge(this, body);
        if (!key || !key->confirmUse) return false;
        if (subject) DescribeSsh1Key(key, subject);
        return true;
    }
    return false;
}

// Marks the keys held at this moment in both lists; a key added later comes with its own setting.
void CAgentCore::RequireConfirmationOfAllKeys() {
    CSingleLock lock(m_lock);
    // The loop ends at the null that an index past the last key gives.
    for (int i = 0; UserKey* key = static_cast<UserKey*>(CountedTreeElementAt(m_ssh2Keys, i)); ++i) {
        key->confirmUse = true;
    }
    for (int i = 0; RsaKey* key = static_cast<RsaKey*>(CountedTreeElementAt(m_ssh1Keys, i)); ++i) {
        key->confirmUse = true;
    }
}
