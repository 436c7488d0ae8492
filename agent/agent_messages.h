// The agent protocol's message numbers and the replies that both message
// sets share: the five-byte status replies and the identity-list reply.
// The request handler (answer_request.cpp, ssh1_keys.cpp) answers the two
// message sets with their constrained adds; keyferry-agent's front end adds
// lock and unlock, and keeps the lifetimes of keys.
#ifndef KEYFERRY_AGENT_AGENT_MESSAGES_H
#define KEYFERRY_AGENT_AGENT_MESSAGES_H

#include <cstdint>

#include "pubkey/key_algorithm.h"

enum : unsigned char {
    kSsh1RequestIdentities = 1,
    kSsh1IdentitiesAnswer = 2,
    kSsh1RsaChallenge = 3,
    kSsh1RsaResponse = 4,
    kAgentFailure = 5,
    kAgentSuccess = 6,
    kSsh1AddIdentity = 7,
    kSsh1RemoveIdentity = 8,
    kSsh1RemoveAllIdentities = 9,
    kSsh2RequestIdentities = 11,
    kSsh2IdentitiesAnswer = 12,
    kSsh2SignRequest = 13,
    kSsh2SignResponse = 14,
    kSsh2AddIdentity = 17,
    kSsh2RemoveIdentity = 18,
    kSsh2RemoveAllIdentities = 19,
    kAgentLock = 22,
    kAgentUnlock = 23,
    kSsh1AddIdentityConstrained = 24,
    kSsh2AddIdentityConstrained = 25,
};

// Flags of a sign request that ask an "ssh-rsa" key for a SHA-2 signature
// ("rsa-sha2-256" takes precedence when both are set).
constexpr uint32_t kAgentRsaSha2_256 = 2;
constexpr uint32_t kAgentRsaSha2_512 = 4;

// The digest a sign request's flags word asks for: kSha256Hash or
// kSha512Hash for the flags above, kDefaultHash for every other word.
SignatureHash SignatureHashOfFlags(uint32_t flags);

// Writes the five-byte status reply (00 00 00 01 type) at buffer[0] and
// returns 5. The caller has checked that 5 bytes fit.
int StatusReply(unsigned char* buffer, unsigned char type);
inline int Failure(unsigned char* buffer) { return StatusReply(buffer, kAgentFailure); }
inline int Success(unsigned char* buffer) { return StatusReply(buffer, kAgentSuccess); }

// Writes uint32 length + 1, type, then list[0..length-1] at buffer[0] and
// returns length + 5; when that is above kAgentMaxMessageLength or capacity
// (>= 5), writes the failure reply instead. Frees list in both cases.
int IdentityListReply(unsigned char* buffer, int capacity, unsigned char type, unsigned char* list, int length);

#endif
