#include "agent/ssh1_keys.h"

#include <cstdint>
#include <cstring>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "pubkey/bignum.h"
#include "pubkey/bignum_owner.h"
#include "agent/identity_list.h"
#include "agent/key_constraints.h"
#include "crypto/md5.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "pubkey/wire_encoding.h"

namespace {

void Advance(WireCursor* cursor, int32_t used) {
    cursor->position += used;
    cursor->remaining -= used;
}

// The SSH-1 public key form at the cursor into probe (bit count, exponent,
// modulus, which must not be zero); false when it does not fit.
bool ReadPublicKey(WireCursor* body, RsaKey* probe, RsaSsh1Order order) {
    int32_t used = ReadSsh1PublicKey(body->position, body->remaining, probe, order);
    if (used < 0) return false;
    Advance(body, used);
    return true;
}

bool ReadNumber(WireCursor* body, Bignum* slot) {
    int32_t used = BignumReadSsh1(body->position, body->remaining, slot);
    if (used < 0) return false;
    Advance(body, used);
    return true;
}

unsigned char* Ssh1PublicForm(const void* key, int32_t* length) {
    return Ssh1PublicBlob(static_cast<const RsaKey*>(key), length);
}

const char* Ssh1Comment(const void* key) { return static_cast<const RsaKey*>(key)->comment; }

// Type 1. The body is not read.
int AnswerIdentities(CAgentCore* core, unsigned char* buffer, int capacity) {
    int length = 0;
    unsigned char* list = core->BuildSsh1IdentityList(&length);
    return IdentityListReply(buffer, capacity, kSsh1IdentitiesAnswer, list, length);
}

// Type 3: uint32 bits (unread), exponent, modulus, challenge, 16-byte
// session identifier, uint32 response type (must be 1). The reply is the MD5
// of the 32 low-order bytes of challenge^d mod n followed by the identifier.
int AnswerChallenge(CAgentCore* core, WireCursor* body, unsigned char* buffer, int capacity,
                    KeyUseApproval approval) {
    RsaKey* probe = AllocZeroedOf<RsaKey>();
    Bignum read = nullptr;
    bool ok = ReadPublicKey(body, probe, kRsaExponentFirst) && ReadNumber(body, &read) &&
              body->remaining >= 16 + 4 && LoadBigEndian32(body->position + 16) == 1 && capacity >= 21;
    BignumOwner challenge(read);
    const RsaKey* key =
        ok ? static_cast<const RsaKey*>(CountedTreeFind(core->m_ssh1Keys, probe, nullptr)) : nullptr;
    if (key && key->confirmUse && approval != kUseApproved) key = nullptr;  // asks first: refused
    BignumOwner response(key != nullptr ? RsaPrivateOperation(challenge.Get(), key) : nullptr);
    int reply;
    if (!response) {
        reply = Failure(buffer);
    } else {
        unsigned char block[48];
        for (int i = 0; i < 32; ++i) {
            block[i] = static_cast<unsigned char>(BignumGetByte(response.Get(), 31 - i));
        }
        std::memcpy(block + 32, body->position, 16);
        unsigned char digest[16];
        Md5Once(block, sizeof block, digest);
        WipeMemory(block, sizeof block);
        StoreBigEndian32(buffer, 17);
        buffer[4] = kSsh1RsaResponse;
        std::memcpy(buffer + 5, digest, sizeof digest);
        reply = 21;
    }
    ReleaseRsaKey(probe);
    return reply;
}

// Type 7: uint32 bits, modulus, exponent, private exponent, iqmp, p, q
// (SSH-1 integers), string comment; type 24 the same with constraints after
// the comment (no lifetime: nobody keeps SSH-1 lifetimes). The key passes
// the same consistency check (sizes included) as a key from a key file
// before it is stored; bytes after a type 7 comment are ignored, as they
// always were. A key held already takes the comment and constraints.
int AnswerAdd(CAgentCore* core, WireCursor* body, unsigned char* buffer, bool constrained) {
    RsaKey* key = AllocZeroedOf<RsaKey>();
    const unsigned char* comment = nullptr;
    int32_t commentLength = 0;
    if (!ReadPublicKey(body, key, kRsaModulusFirst) || !ReadNumber(body, &key->privateExponent) ||
        !ReadNumber(body, &key->iqmp) || !ReadNumber(body, &key->p) || !ReadNumber(body, &key->q) ||
        !(comment = GetString(body, &commentLength)) || !RsaCheckKey(key)) {
        ReleaseRsaKey(key);
        return Failure(buffer);
    }
    KeyConstraints constraints;
    // SSH-1 keys go to no SSH-2 destination: a destination constraint is refused.
    if (constrained &&
        (!ReadKeyConstraints(*body, &constraints) || constraints.hasLifetime || constraints.destination)) {
        ReleaseRsaKey(key);
        return Failure(buffer);
    }
    key->comment = NewTextFromBytes(comment, commentLength);  // commentLength < message length
    const KeyAddResult added = core->AddOrReplaceSsh1Key(key, constraints);
    if (added == kKeyAdded) return Success(buffer);
    ReleaseRsaKey(key);  // replaced (the held key took over), or the list is full
    return added == kKeyReplaced ? Success(buffer) : Failure(buffer);
}

// Type 8: uint32 bits, exponent, modulus; bytes after it are ignored.
int AnswerRemove(CAgentCore* core, WireCursor* body, unsigned char* buffer) {
    RsaKey* probe = AllocZeroedOf<RsaKey>();
    RsaKey* key = ReadPublicKey(body, probe, kRsaExponentFirst)
                      ? static_cast<RsaKey*>(CountedTreeFind(core->m_ssh1Keys, probe, nullptr))
                      : nullptr;
    ReleaseRsaKey(probe);
    if (key == nullptr) return Failure(buffer);
    CountedTreeDelete(core->m_ssh1Keys, key);
    ReleaseRsaKey(key);
    return Success(buffer);
}

}  // namespace

int CompareSsh1Keys(const void* a, const void* b) {
    const BignumWord* na = static_cast<const RsaKey*>(a)->modulus;
    const BignumWord* nb = static_cast<const RsaKey*>(b)->modulus;
    int32_t bitsA = BignumBitLength(na);
    int32_t bitsB = BignumBitLength(nb);
    if (bitsA != bitsB) return bitsA > bitsB ? 1 : -1;
    for (int32_t i = (bitsA + 7) / 8 - 1; i >= 0; --i) {
        int byteA = BignumGetByte(na, i);
        int byteB = BignumGetByte(nb, i);
        if (byteA != byteB) return byteA > byteB ? 1 : -1;
    }
    return 0;
}

unsigned char* CAgentCore::BuildSsh1IdentityList(int* length) {
    return BuildIdentityList(m_ssh1Keys, Ssh1PublicForm, false, Ssh1Comment, length);
}

KeyAddResult CAgentCore::AddSsh1Key(RsaKey* key) {
    return AddWithinReplyLimit(m_ssh1Keys, key, Ssh1PublicForm, false, Ssh1Comment);
}

KeyAddResult CAgentCore::AddOrReplaceSsh1Key(RsaKey* key, const KeyConstraints& constraints) {
    return AddOrReplaceWithinReplyLimit(m_ssh1Keys, key, constraints, Ssh1PublicForm, false, Ssh1Comment);
}

const RsaKey* FindSsh1KeyOfChallenge(CAgentCore* core, WireCursor body) {
    RsaKey* probe = AllocZeroedOf<RsaKey>();
    const RsaKey* key = ReadPublicKey(&body, probe, kRsaExponentFirst)
                            ? static_cast<const RsaKey*>(CountedTreeFind(core->m_ssh1Keys, probe, nullptr))
                            : nullptr;
    ReleaseRsaKey(probe);
    return key;
}

void CAgentCore::RemoveAllSsh1Keys() {
    while (RsaKey* key = static_cast<RsaKey*>(CountedTreeElementAt(m_ssh1Keys, 0))) {
        CountedTreeDelete(m_ssh1Keys, key);
        ReleaseRsaKey(key);
    }
}

int AnswerSsh1Request(CAgentCore* core, unsigned char type, WireCursor* body, unsigned char* buffer,
                      int capacity, KeyUseApproval approval) {
    switch (type) {
        case kSsh1RequestIdentities:
            return AnswerIdentities(core, buffer, capacity);
        case kSsh1RsaChallenge:
            return AnswerChallenge(core, body, buffer, capacity, approval);
        case kSsh1AddIdentity:
        case kSsh1AddIdentityConstrained:
            return AnswerAdd(core, body, buffer, type == kSsh1AddIdentityConstrained);
        case kSsh1RemoveIdentity:
            return AnswerRemove(core, body, buffer);
        case kSsh1RemoveAllIdentities:
            core->RemoveAllSsh1Keys();
            return Success(buffer);
        default:
            return Failure(buffer);
    }
}
