// channel_bench.exe: the round-trip time of one Windows-channel request as a
// client sees it (a new mapping, WM_COPYDATA, the reply read back).
//
//   channel_bench.exe [--pipe PATH] ROUNDS list
//   channel_bench.exe [--pipe PATH] ROUNDS sign N      (N-th listed key, 64 bytes of data)
//
// With --pipe, the requests go over one open connection to the Windows
// OpenSSH agent pipe PATH (a write, the reply read back) instead.
// Prints the median and the smallest time in milliseconds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/agent-request/pageant_client.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Milliseconds on the performance counter, whose zero point is arbitrary, so only the difference
// of two calls means anything. The division is done in double to keep fractions: at 10,000,000
// ticks per second, 25,000 ticks are 2.5 ms.
double NowMs() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Reads a big-endian uint32. Each byte is widened before its shift, so a top byte of 0x80 or more
// cannot overflow a signed int.
uint32_t Load32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Appends a uint32 length, high byte first, then the bytes: a 64-byte value adds 68 bytes that
// begin 0, 0, 0, 64.
void PutString(Bytes* out, const Bytes& value) {
    uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(n >> (24 - 8 * i)));
    out->insert(out->end(), value.begin(), value.end());
}

// The open pipe connection with --pipe, else none.
HANDLE g_pipe = INVALID_HANDLE_VALUE;

// One read may return only part of a reply, so this loops until count bytes are in. A successful
// read of 0 bytes counts as failure; otherwise the loop could spin forever.
bool ReadExactly(unsigned char* buffer, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD got = 0;
        if (!ReadFile(g_pipe, buffer + done, count - done, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

bool PipeExchange(const Bytes& request, PageantExchange* exchange, std::string* error) {
    DWORD written = 0;
    unsigned char buffer[8192];
    if (!WriteFile(g_pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
        written != request.size() || !ReadExactly(buffer, 4)) {
        *error = "the pipe connection broke";
        return false;
    }
    // The length field says how much follows. It is checked against the 8188 bytes left in the
    // buffer before the body is read, so a longer reply fails instead of overrunning.
    uint32_t length = Load32(buffer);
    if (length > sizeof buffer - 4 || !ReadExactly(buffer + 4, length)) {
        *error = "the pipe connection broke";
        return false;
    }
    // The reply keeps its length field and result gets the value Exchange tests for, so the caller
    // treats both transports alike.
    exchange->result = 1;
    exchange->reply.assign(buffer, buffer + 4 + length);
    return true;
}

// Sends one unframed message over the pipe if one is open, else through a mapping. True only when
// the reply's type byte, at offset 4 behind the length field, is the expected one; reply is left
// alone otherwise.
bool Exchange(const Bytes& message, unsigned char expected, Bytes* reply) {
    PageantExchange exchange;
    std::string error;
    bool done = g_pipe != INVALID_HANDLE_VALUE
                    ? PipeExchange(FrameMessage(message), &exchange, &error)
                    : ExchangeWithAgent(FrameMessage(message), kDefaultMappingSize, &exchange, &error);
    if (!done) {
        std::fprintf(stderr, "channel_bench: %s\n", error.c_str());
        return false;
    }
    if (exchange.result != 1 || exchange.reply.size() < 5 || exchange.reply[4] != expected) {
        std::fprintf(stderr, "channel_bench: the request was refused or failed\n");
        return false;
    }
    *reply = exchange.reply;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--pipe") == 0) {
        // Opened once before any timing, so connecting is not part of the measured rounds.
        g_pipe = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (g_pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "channel_bench: cannot open %s (error %lu)\n", argv[2], GetLastError());
            return 1;
        }
        // Drops the option and its value, so that ROUNDS is argv[1] with or without --pipe.
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: channel_bench.exe [--pipe PATH] ROUNDS list | ROUNDS sign N\n");
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    bool sign = std::strcmp(argv[2], "sign") == 0;
    // Type 11 asks for the key list and 12 is its reply; signing replaces these with 13 and 14
    // below.
    Bytes message = {11};
    unsigned char expected = 12;
    if (sign) {
        if (argc < 4) return 2;
        unsigned index = static_cast<unsigned>(std::atoi(argv[3]));
        Bytes list;
        // The list is fetched outside the timed loop, as signing needs the key's blob and not just
        // its number.
        if (!Exchange({11}, 12, &list)) return 1;
        // uint32 count, then string blob, string comment per key.
        size_t pos = 9;
        uint32_t count = Load32(&list[5]);
        Bytes blob;
        // Keys count from 1, so N = 0 or an N past the end matches nothing and leaves blob empty,
        // which is reported below.
        for (uint32_t k = 1; k <= count && pos + 4 <= list.size(); ++k) {
            uint32_t n = Load32(&list[pos]);
            if (k == index) blob.assign(list.begin() + pos + 4, list.begin() + pos + 4 + n);
            // Steps over the blob to the comment's length field: with a 51-byte first blob, pos
            // goes from 9 to 64.
            pos += 4 + n;
            pos += 4 + Load32(&list[pos]);
        }
        if (blob.empty()) {
            std::fprintf(stderr, "channel_bench: no key %u\n", index);
            return 1;
        }
        message = {13};
        PutString(&message, blob);
        PutString(&message, Bytes(64, 0x5A));
        // The request ends in a uint32 of flags, here 0.
        for (int i = 0; i < 4; ++i) message.push_back(0);
        expected = 14;
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        Bytes reply;
        double start = NowMs();
        // A single failed round ends the run without printing figures.
        if (!Exchange(message, expected, &reply)) return 1;
        times.push_back(NowMs() - start);
    }
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    // An even count averages the middle pair: 1, 2, 3 and 10 ms give 2.5 ms. Sorting has also put
    // the smallest time at the front.
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("%s: median %.3f ms, min %.3f ms over %d rounds\n", sign ? "sign" : "list", median, times[0], rounds);
    return 0;
}
