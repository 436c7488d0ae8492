// Answering the request held in a view of a client's file mapping.
#ifndef KEYFERRY_TRANSPORT_MAPPED_REQUEST_H
#define KEYFERRY_TRANSPORT_MAPPED_REQUEST_H

// The number of bytes from view onwards that are committed and may be read
// and written: the region VirtualQuery reports from view, limited to
// kAgentMaxStreamMessageLength (256 KiB, the longest message there is; a
// PuTTY client's mapping has 8192 bytes). 0 when the pages at view are not
// committed read-write memory.
int MappedRequestCapacity(const void* view);

// Answers the one request at the start of view with CAgentCore::AnswerRequest
// and writes the reply back at view[0]. The client shares the view and may
// change it at any time, so the request is first copied into a private
// buffer of MappedRequestCapacity(view) bytes (on the heap) and answered there; only the
// bytes the answer wrote (the reply, and behind it the zeroed key fields of
// an add request) are copied back. A reply that does not fit in the view is
// the failure reply. A sign request for a key that asks before use is
// answered only when the user approved those very bytes (use_approval.h).
// Nothing outside the capacity is read or written, and
// the private buffer is wiped. False (view untouched) when the capacity is
// below the five bytes of the failure reply.
bool AnswerMappedRequest(void* view);

#endif
