// The SSH-1 key list: its order and the messages that use it.
#ifndef KEYFERRY_AGENT_SSH1_KEYS_H
#define KEYFERRY_AGENT_SSH1_KEYS_H

#include "agent/agent_core.h"
#include "pubkey/wire_cursor.h"

// The order of the SSH-1 key list; a and b point to RsaKey records with a
// modulus. Only the moduli count: first their bit lengths, then their bytes
// from the most significant down, so two keys with one modulus are the same
// key whatever their exponents.
int CompareSsh1Keys(const void* a, const void* b);

// Answers SSH-1 message type (1, 3, 7, 8, 9 or 24) whose body the cursor
// describes (bounded by the message end), writing the reply at buffer[0];
// returns the reply's length. The caller holds m_lock and guarantees
// capacity >= 5; nothing outside [buffer, buffer + capacity) is touched.
// Every malformed or truncated body, missing key, duplicate key and reply
// that would not fit gets the failure reply and leaves the list unchanged.
// A challenge (3) for a key that asks before use is refused unless approval
// says the user allowed it.
int AnswerSsh1Request(CAgentCore* core, unsigned char type, WireCursor* body, unsigned char* buffer,
                      int capacity, KeyUseApproval approval);

// The held SSH-1 key whose public key form (exponent first, as type 3 and
// type 8 carry it) starts the body, or null. The caller holds m_lock.
const RsaKey* FindSsh1KeyOfChallenge(CAgentCore* core, WireCursor body);

#endif
