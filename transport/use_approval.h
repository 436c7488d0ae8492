// The user's approval of one request for a key that asks before use: the
// confirmation step records the request it let through, and the answer that
// follows at once takes the approval if it answers those very bytes. Each
// answer takes (and clears) the record, so an approval serves one answer.
// Agent thread only.
#ifndef KEYFERRY_TRANSPORT_USE_APPROVAL_H
#define KEYFERRY_TRANSPORT_USE_APPROVAL_H

#include "agent/agent_core.h"

// request: length bytes, framing included (the message is copied).
void ApproveNextAnswer(const unsigned char* request, int length);
// kUseApproved when the message at the start of buffer (capacity bytes
// readable) is the one approved; the record is cleared either way.
KeyUseApproval TakeApproval(const unsigned char* buffer, int capacity);

#endif
