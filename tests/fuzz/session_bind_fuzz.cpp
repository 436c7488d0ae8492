// Fuzz target for extension requests and session binding on one
// connection. Input: one mode byte, then
//   mode even: extension request bodies (string name, data), each in a
//     heap block of exactly its size, cut from the rest by a length byte in
//     front of each;
//   mode odd: bind requests the harness signs itself with a host key of
//     its own (so that the checks behind the signature are reached): per
//     request a length byte, then that many bytes: the first chooses the
//     host key and the flag, the rest is the session identifier; after the
//     last, whatever is left goes after the flag of a final bind.
// Properties: every reply is success, SSH_AGENT_FAILURE,
// SSH_AGENT_EXTENSION_FAILURE or the query reply; the connection's bindings
// grow by one on success and are unchanged otherwise; never more than
// kMaxBindings, nothing after a binding for authentication, no session
// identifier twice. At most kMostRequests requests per input (a few more
// than a connection binds), which keeps the signatures' cost bounded.
#include <cstring>
#include <vector>

#include "agent/agent_connection.h"
#include "agent/agent_extensions.h"
#include "pubkey/ed25519.h"
#include "pubkey/wire_encoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kMostRequests = CAgentConnection::kMaxBindings + 4;

void PutStringTo(Bytes& out, const unsigned char* bytes, size_t length) {
    const size_t at = out.size();
    out.resize(at + 4 + length);
    PutString(out.data() + at, bytes, int32_t(length));
}
void PutStringTo(Bytes& out, const char* text) {
    PutStringTo(out, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

// The bindings as bytes, to compare.
Bytes Snapshot(const CAgentConnection& connection) {
    Bytes out;
    for (int i = 0; i < connection.BindingCount(); ++i) {
        const SessionBinding& b = connection.Binding(i);
        out.insert(out.end(), b.hostKey, b.hostKey + b.hostKeyLength);
        out.insert(out.end(), b.sessionId, b.sessionId + b.sessionIdLength);
        out.push_back(b.forwarding ? 1 : 0);
        out.push_back(0xee);
    }
    return out;
}

void CheckInvariants(const CAgentConnection& connection) {
    FUZZ_CHECK(connection.BindingCount() >= 0 && connection.BindingCount() <= CAgentConnection::kMaxBindings);
    for (int i = 0; i < connection.BindingCount(); ++i) {
        const SessionBinding& b = connection.Binding(i);
        FUZZ_CHECK(b.sessionIdLength >= 1 && b.sessionIdLength <= CAgentConnection::kMaxSessionIdLength);
        if (i + 1 < connection.BindingCount()) FUZZ_CHECK(b.forwarding);
        for (int j = 0; j < i; ++j) {
            const SessionBinding& a = connection.Binding(j);
            FUZZ_CHECK(!(a.sessionIdLength == b.sessionIdLength &&
                         std::memcmp(a.sessionId, b.sessionId, size_t(a.sessionIdLength)) == 0));
        }
    }
}

void AnswerOne(CAgentConnection& connection, const Bytes& body) {
    unsigned char* exact = ExactCopy(body.data(), body.size());
    unsigned char reply[512];
    const int before = connection.BindingCount();
    const Bytes snapshot = Snapshot(connection);
    const int length = AnswerExtension(connection, WireCursor{exact, int32_t(body.size())}, reply, int(sizeof reply));
    std::free(exact);
    FUZZ_CHECK(length >= 5 && length <= int(sizeof reply));
    FUZZ_CHECK(LoadBigEndian32(reply) == uint32_t(length - 4));
    const unsigned char type = reply[4];
    if (type == 6) {
        FUZZ_CHECK(length == 5 && connection.BindingCount() == before + 1);
    } else {
        FUZZ_CHECK(type == 5 || type == 28 || type == 29);
        FUZZ_CHECK(type == 29 || length == 5);
        FUZZ_CHECK(Snapshot(connection) == snapshot);
    }
    CheckInvariants(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    CAgentConnection connection;
    size_t at = 1;
    if ((data[0] & 1) == 0) {
        for (int count = 0; at < size && count < kMostRequests; ++count) {
            size_t n = data[at++];
            if (n > size - at) n = size - at;
            AnswerOne(connection, Bytes(data + at, data + at + n));
            at += n;
        }
        return 0;
    }
    unsigned char seeds[2][32];
    unsigned char points[2][32];
    for (int k = 0; k < 2; ++k) {
        std::memset(seeds[k], 0x40 + k, 32);
        Ed25519PublicFromSeed(points[k], seeds[k]);
    }
    for (int count = 0; at < size && count < kMostRequests; ++count) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        const bool last = at + n >= size || count + 1 == kMostRequests;
        const unsigned char choice = n > 0 ? data[at] : 0;
        const unsigned char* sessionId = data + at + (n > 0 ? 1 : 0);
        const size_t sessionIdLength = n > 0 ? n - 1 : 0;
        const int k = choice & 1;
        unsigned char signature[64];
        Ed25519Sign(signature, seeds[k], points[k], sessionId, sessionIdLength);
        Bytes hostKey, signatureBlob, body;
        PutStringTo(hostKey, "ssh-ed25519");
        PutStringTo(hostKey, points[k], 32);
        PutStringTo(signatureBlob, "ssh-ed25519");
        PutStringTo(signatureBlob, signature, 64);
        PutStringTo(body, "session-bind@openssh.com");
        PutStringTo(body, hostKey.data(), hostKey.size());
        PutStringTo(body, sessionId, sessionIdLength);
        PutStringTo(body, signatureBlob.data(), signatureBlob.size());
        body.push_back((choice >> 1) & 3);  // 2 and 3 are no flag
        at += n;
        if (last) body.insert(body.end(), data + at, data + size);
        AnswerOne(connection, body);
    }
    return 0;
}
