// The agent request handler: framing, dispatch and the SSH-2 message set.
//
// Every read is bounded by the message end (buffer + 4 + L), and the message
// end by the caller's capacity; replies are written over the request only
// after everything they need has been read, and only when they fit.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "agent/agent_connection.h"
#include "agent/agent_core.h"
#include "agent/agent_extensions.h"
#include "agent/destination_constraint.h"
#include "agent/agent_messages.h"
#include "agent/key_algorithms.h"
#include "agent/key_constraints.h"
#include "framework/base/memory.h"
#include "agent/ssh1_keys.h"
#include "agent/user_key.h"
#include "pubkey/wire_encoding.h"

namespace {

// The SSH-2 key whose public blob equals the string at the cursor, or null
// (also when the string does not fit).
UserKey* FindKeyByBlob(CAgentCore* core, WireCursor* body) {
    int32_t length;
    const unsigned char* blob = GetString(body, &length);
    if (!blob) return nullptr;
    KeyBlobRef probe = {blob, length};
    return static_cast<UserKey*>(CountedTreeFind(core->m_ssh2Keys, &probe, CompareBlobWithSsh2Key));
}

// Type 11. The body is not read. Keys the connection may not use are left
// out.
int AnswerSsh2Identities(CAgentCore* core, const CAgentConnection& connection, unsigned char* buffer,
                         int capacity) {
    int length = 0;
    unsigned char* list = core->BuildSsh2IdentityList(&length, connection);
    return IdentityListReply(buffer, capacity, kSsh2IdentitiesAnswer, list, length);
}

// Type 13: string key blob, string data, then an optional uint32 flags word.
// Fewer than four bytes after the data are no flags word: they are ignored,
// as is anything after the flags. The key is found and its constraints
// checked under the store's lock; the signature itself is made with the
// lock given up (storeLock), the key held meanwhile (HoldUserKey), so that
// signatures of several threads run at once and the store serves other
// requests. A key removed meanwhile still finishes the signature it began.
int AnswerSsh2Sign(CAgentCore* core, const CAgentConnection& connection, WireCursor* body, unsigned char* buffer,
                   int capacity, KeyUseApproval approval, std::unique_lock<CCriticalSection>& storeLock) {
    WireCursor fields = *body;
    int32_t blobLength;
    const unsigned char* blob = GetString(&fields, &blobLength);
    if (!blob) return Failure(buffer);
    KeyBlobRef probe = {blob, blobLength};
    int32_t dataLength;
    const unsigned char* data = GetString(&fields, &dataLength);
    if (!data) return Failure(buffer);
    const uint32_t flags = fields.remaining >= 4 ? LoadBigEndian32(fields.position) : 0;  // absent or partial: no flags
    UserKey* key = static_cast<UserKey*>(CountedTreeFind(core->m_ssh2Keys, &probe, CompareBlobWithSsh2Key));
    if (!key) return Failure(buffer);
    if (key->confirmUse && approval != kUseApproved) return Failure(buffer);
    if (key->destination && !DestinationPermitsSignature(*key->destination, connection, blob, blobLength, data,
                                                         dataLength))
        return Failure(buffer);

    int signatureLength = -1;
    const KeyAlgorithm* algorithm = key->algorithm;
    HoldUserKey(key);
    storeLock.unlock();
    unsigned char* signature =
        algorithm->sign(key->keyData, data, dataLength, SignatureHashOfFlags(flags), &signatureLength);
    ReleaseUserKey(key);
    if (!signature) return Failure(buffer);
    if (signatureLength < 0 || signatureLength > capacity - 9) {  // reply: 4 + 1 + 4 + S
        FreeMemory(signature);
        return Failure(buffer);
    }
    StoreBigEndian32(buffer, static_cast<uint32_t>(signatureLength) + 5);
    buffer[4] = kSsh2SignResponse;
    StoreBigEndian32(buffer + 5, static_cast<uint32_t>(signatureLength));
    std::memcpy(buffer + 9, signature, static_cast<size_t>(signatureLength));
    FreeMemory(signature);
    return signatureLength + 9;
}

// Type 17: string algorithm name, the algorithm's key fields, string comment,
// and nothing after it; type 25 (constrained) the same with constraints
// after the comment. The key and its constraints are read completely before
// the list is touched; every failure releases what was built.
int AnswerSsh2Add(CAgentCore* core, WireCursor* body, unsigned char* buffer, bool constrained) {
    int32_t nameLength;
    const unsigned char* name = GetString(body, &nameLength);
    char nameText[kMaxKeyAlgorithmName + 1];
    if (!name || nameLength < 1 || nameLength > kMaxKeyAlgorithmName) return Failure(buffer);
    std::memcpy(nameText, name, static_cast<size_t>(nameLength));
    nameText[nameLength] = '\0';  // an embedded zero makes a shorter text that matches nothing
    const KeyAlgorithm* algorithm = FindKeyAlgorithm(nameText);
    if (!algorithm) return Failure(buffer);

    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = algorithm;
    key->comment = nullptr;
    const unsigned char* end = body->position + body->remaining;
    key->keyData = algorithm->fromAgentFields(body);
    if (!key->keyData) {
        FreeMemory(key);
        return Failure(buffer);
    }
    // The cursor must still describe a tail of this message.
    if (body->remaining < 0 || body->position > end || body->position + body->remaining != end) {
        DestroyUserKey(key);
        return Failure(buffer);
    }

    int32_t commentLength;
    const unsigned char* comment = GetString(body, &commentLength);
    if (!comment) {
        DestroyUserKey(key);
        return Failure(buffer);
    }
    key->comment = NewTextFromBytes(comment, commentLength);  // commentLength < message length
    // In type 17 the comment ends the message. Bytes after it would be
    // constraints or junk; taking the key without them would drop what they
    // ask for, so the add is refused.
    KeyConstraints constraints;
    const bool read = constrained ? ReadKeyConstraints(*body, &constraints) : body->remaining == 0;
    if (!read || (constraints.hasLifetime && !core->m_lifetimeKeeper)) {
        DestroyUserKey(key);
        return Failure(buffer);
    }

    const KeyAddResult added = core->AddOrReplaceSsh2Key(key, constraints);
    if (added == kKeyAdded) return Success(buffer);
    DestroyUserKey(key);  // replaced (the held key took over), or the list is full
    return added == kKeyReplaced ? Success(buffer) : Failure(buffer);
}

// Type 18: string key blob; bytes after it are ignored.
int AnswerSsh2Remove(CAgentCore* core, WireCursor* body, unsigned char* buffer) {
    UserKey* key = FindKeyByBlob(core, body);
    if (!key) return Failure(buffer);
    CountedTreeDelete(core->m_ssh2Keys, key);
    DestroyUserKey(key);
    return Success(buffer);
}

}  // namespace

int CAgentCore::AnswerRequest(unsigned char* buffer, int capacity, KeyUseApproval approval) {
    // The request has no connection: nothing is bound, nor can be.
    CAgentConnection noConnection(CAgentConnection::kSingleRequest);
    return AnswerRequest(buffer, capacity, noConnection, approval);
}

int CAgentCore::AnswerRequest(unsigned char* buffer, int capacity, CAgentConnection& connection,
                              KeyUseApproval approval) {
    if (!buffer || capacity < 5) return -1;  // no room even for the failure reply
    std::unique_lock<CCriticalSection> lock(m_lock);  // a signature gives it up while it signs

    // The message end is buffer + 4 + L; it must lie at or after byte 5 and
    // within capacity. Compared in uint32: capacity - 4 >= 1.
    uint32_t length = LoadBigEndian32(buffer);
    if (length == 0) return Failure(buffer);
    if (length > static_cast<uint32_t>(capacity - 4)) {
        // An add request cut off by the buffer end still brought key fields.
        if (buffer[4] == kSsh1AddIdentity || buffer[4] == kSsh2AddIdentity || buffer[4] == kSsh1AddIdentityConstrained ||
            buffer[4] == kSsh2AddIdentityConstrained) {
            WipeMemory(buffer + 5, static_cast<size_t>(capacity - 5));
        }
        return Failure(buffer);
    }
    WireCursor body = {buffer + 5, static_cast<int32_t>(length - 1)};

    int reply;
    switch (buffer[4]) {
        case kSsh1RequestIdentities:  // the SSH-1 message set
        case kSsh1RsaChallenge:
        case kSsh1RemoveIdentity:
        case kSsh1RemoveAllIdentities:
            reply = AnswerSsh1Request(this, buffer[4], &body, buffer, capacity, approval);
            break;
        case kSsh1AddIdentity:  // SSH-1 adds: private key fields, cleared like type 17's
        case kSsh1AddIdentityConstrained:
            reply = AnswerSsh1Request(this, buffer[4], &body, buffer, capacity, approval);
            WipeMemory(buffer + 5, length - 1);
            break;
        case kSsh2RequestIdentities:
            reply = AnswerSsh2Identities(this, connection, buffer, capacity);
            break;
        case kSsh2SignRequest:
            reply = AnswerSsh2Sign(this, connection, &body, buffer, capacity, approval, lock);
            break;
        case kSsh2AddIdentity:
        case kSsh2AddIdentityConstrained:
            reply = AnswerSsh2Add(this, &body, buffer, buffer[4] == kSsh2AddIdentityConstrained);
            // The request carried private key fields: clear them from the
            // buffer behind the five-byte reply.
            WipeMemory(buffer + 5, length - 1);
            break;
        case kSsh2RemoveIdentity:
            reply = AnswerSsh2Remove(this, &body, buffer);
            break;
        case kSsh2RemoveAllIdentities:
            RemoveAllSsh2Keys();
            reply = Success(buffer);
            break;
        case kAgentExtension:
            reply = AnswerExtension(connection, body, buffer, capacity);
            break;
        default:
            reply = Failure(buffer);
            break;
    }
    return reply;
}
