// The certificate a sign request names, for the notification step's texts.
#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "framework/base/byte_order.h"
#include "agent/user_key.h"
#include "pubkey/certified_key.h"
#include "pubkey/wire_encoding.h"

// Checks the frame of a sign request, takes its first string as a key blob and looks that up in
// the SSH-2 list under m_lock, then hands out the key ID of the certificate found. On every false
// return *keyId is left as it was.
bool CAgentCore::SignRequestCertificate(const unsigned char* request, int length, CString* keyId) {
    if (!request || length < 5) return false;
    const uint32_t declared = LoadBigEndian32(request);
    // length is at least 5 here, so the cast cannot wrap; a declared 10 needs length 14.
    if (declared < 1 || declared > static_cast<uint32_t>(length - 4)) return false;
    if (request[4] != kSsh2SignRequest) return false;
    WireCursor body = {request + 5, static_cast<int32_t>(declared - 1)};
    int32_t blobLength = 0;
    const unsigned char* blob = GetString(&body, &blobLength);
    if (!blob) return false;
    KeyBlobRef probe = {blob, blobLength};
    CSingleLock lock(m_lock);
    const UserKey* key = static_cast<const UserKey*>(CountedTreeFind(m_ssh2Keys, &probe, CompareBlobWithSsh2Key));
    const Certificate* certificate = key ? CertificateOfKey(key->algorithm, key->keyData) : nullptr;
    if (!certificate) return false;
    *keyId = certificate->keyId;
    return true;
}
