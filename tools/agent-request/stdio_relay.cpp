/*
 * Relays framed agent requests from standard input to the agent and its replies to standard
 * output, strictly one at a time. RelayStandardStreams reads a length field, then the body, and
 * hands the whole frame to AskPipe or AskWindow; the choice is made once, from whether pipePath is
 * empty. The pipe handle lives in that loop and is reused from request to request. An answered
 * refusal keeps the loop going, while a false from either helper ends the relay, since the stream
 * could not be continued reliably.
 */
#include "tools/agent-request/stdio_relay.h"

#include "framework/win/win_handle.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

#include "tools/agent-request/pageant_client.h"
#include "tools/agent-request/pipe_client.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Already framed: length 1, then the type byte 5, so it can be written out as it is.
const unsigned char kFailureReply[] = {0, 0, 0, 1, 5};  // SSH_AGENT_FAILURE

// Goes to standard error because standard output carries the replies; returns the exit status so
// callers can return it directly.
int Fail(const std::string& message) {
    std::fprintf(stderr, "agent-request: %s\n", message.c_str());
    return 1;
}

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// How much of count bytes standard input gave before its end.
size_t ReadInput(unsigned char* data, size_t count) { return std::fread(data, 1, count, stdin); }

// Reads and forgets count bytes; false when the input ends first.
bool SkipInput(uint32_t count) {
    // A fixed chunk keeps memory use independent of the length the client declared: 10000 bytes
    // are read as 4096, 4096 and 1808.
    unsigned char chunk[4096];
    while (count > 0) {
        size_t want = count < sizeof chunk ? count : sizeof chunk;
        if (ReadInput(chunk, want) != want) return false;
        count -= static_cast<uint32_t>(want);
    }
    return true;
}

// The flush matters: a client waiting for this reply before its next request would otherwise wait
// on bytes still in the stdio buffer.
bool WriteOutput(const unsigned char* data, size_t count) {
    return std::fwrite(data, 1, count, stdout) == count && std::fflush(stdout) == 0;
}

bool ReadPipe(HANDLE pipe, unsigned char* data, size_t count) {
    while (count > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, data, static_cast<DWORD>(count), &got, nullptr) || got == 0) return false;
        data += got;
        count -= got;
    }
    return true;
}

bool WritePipe(HANDLE pipe, const Bytes& data) {
    DWORD written = 0;
    return WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
}

// One request (length field included) and its reply through the pipe,
// opened on first use; false with the reason in error.
bool AskPipe(const std::string& path, FileHandle* pipe, const Bytes& request, Bytes* reply, std::string* error) {
    if (!*pipe) {
        pipe->Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!*pipe) {
            *error = PipeOpenErrorText(path, GetLastError());
            return false;
        }
    }
    if (!WritePipe(pipe->Get(), request)) {
        *error = "cannot write to " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    reply->assign(4, 0);
    if (!ReadPipe(pipe->Get(), reply->data(), 4)) {
        *error = "the agent on " + path + " closed the connection";
        return false;
    }
    uint32_t length = BigEndian32(reply->data());
    // Checked before the resize, so a bad length field cannot cause a huge allocation.
    if (length == 0 || length > kStdioMaxPipeMessage) {
        *error = "the agent on " + path + " sent a reply of " + std::to_string(length) + " bytes";
        return false;
    }
    reply->resize(4 + size_t(length));
    // data() is taken anew because the resize may have moved the bytes; the 4 header bytes are
    // kept.
    if (!ReadPipe(pipe->Get(), reply->data() + 4, length)) {
        *error = "the agent on " + path + " closed the connection within a reply";
        return false;
    }
    return true;
}

// One request through the window; a refusal or a reply the mapping cut
// short is SSH_AGENT_FAILURE.
bool AskWindow(uint32_t mappingSize, const Bytes& request, Bytes* reply, std::string* error) {
    PageantExchange exchange;
    if (!ExchangeWithAgent(request, mappingSize, &exchange, error)) return false;
    const Bytes& r = exchange.reply;
    // The size test comes first, so the subtraction cannot wrap and the length field is there to
    // read. A reply declaring 9000 bytes in an 8192-byte mapping leaves 8188 after the header,
    // which differs, and becomes a failure.
    if (exchange.result == 0 || r.size() < 5 || r.size() - 4 != BigEndian32(r.data())) {
        reply->assign(kFailureReply, kFailureReply + sizeof kFailureReply);
    } else {
        *reply = r;
    }
    return true;
}

}  // namespace

int RelayStandardStreams(uint32_t mappingSize, const std::string& pipePath) {
    // Requests and replies are binary: no CR/LF translation, no ^Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    const bool pipe = !pipePath.empty();
    // The length field itself takes 4 bytes of the mapping: 8192 allows a length of 8188.
    const uint64_t limit = pipe ? kStdioMaxPipeMessage : mappingSize - 4;  // mappingSize >= 5 (main checks it)
    FileHandle connection;
    for (;;) {
        unsigned char header[4];
        size_t got = ReadInput(header, 4);
        // Input ending between two requests is the normal end; 1 to 3 bytes mean a cut length
        // field.
        if (got == 0) return 0;
        if (got < 4) return Fail("the input ended within a request's length field");
        const uint32_t length = BigEndian32(header);
        Bytes reply;
        if (length == 0 || length > limit) {
            // The refused body must still be consumed, or its bytes would be read as the next
            // length field.
            if (!SkipInput(length)) return Fail("the input ended within a request");
            reply.assign(kFailureReply, kFailureReply + sizeof kFailureReply);
        } else {
            Bytes request(header, header + 4);
            request.resize(4 + size_t(length));
            if (ReadInput(request.data() + 4, length) != length) return Fail("the input ended within a request");
            std::string error;
            bool asked = pipe ? AskPipe(pipePath, &connection, request, &reply, &error)
                              : AskWindow(mappingSize, request, &reply, &error);
            if (!asked) return Fail(error);
        }
        if (!WriteOutput(reply.data(), reply.size())) return Fail("cannot write a reply to standard output");
    }
}
