// Whether a sign request is one a key's destination constraint refuses on
// the connection it came over, for a caller that would otherwise ask the
// user about it first.
#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "agent/destination_constraint.h"
#include "agent/user_key.h"
#include "framework/base/byte_order.h"
#include "pubkey/wire_encoding.h"

bool CAgentCore::DestinationRefuses(const unsigned char* request, int length, const CAgentConnection& connection) {
    if (!request || length < 5) return false;
    const uint32_t declared = LoadBigEndian32(request);
    if (declared < 1 || declared > static_cast<uint32_t>(length - 4)) return false;
    if (request[4] != kSsh2SignRequest) return false;
    WireCursor body = {request + 5, static_cast<int32_t>(declared - 1)};
    int32_t blobLength = 0, dataLength = 0;
    const unsigned char* blob = GetString(&body, &blobLength);
    const unsigned char* data = blob ? GetString(&body, &dataLength) : nullptr;
    if (!data) return false;
    KeyBlobRef probe = {blob, blobLength};
    CSingleLock lock(m_lock);
    const UserKey* key = static_cast<const UserKey*>(CountedTreeFind(m_ssh2Keys, &probe, CompareBlobWithSsh2Key));
    return key && key->destination &&
           !DestinationPermitsSignature(*key->destination, connection, blob, blobLength, data, dataLength);
}
