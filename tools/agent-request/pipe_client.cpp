/*
 * Runs one exchange with an agent on a named pipe and keeps the raw replies. ExchangeOverPipe
 * opens the pipe, writes the requests' bytes, counts the frames in them and reads that many
 * replies on the same handle. A frame is a 4-byte big-endian length and then that many bytes.
 * Failing to open or write gives error text and false; replies that break off still return true,
 * with result 0 and the bytes that came.
 */
#include "tools/agent-request/pipe_client.h"

#include "framework/win/win_handle.h"

#include <algorithm>
#include <cstdint>

namespace {

uint32_t BigEndian32(const unsigned char* p) {
    // Widened before shifting: a byte of 0x80 or more, promoted to int, would overflow at 24 bits.
    // 00 00 01 02 gives 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string ErrorText(const char* what, DWORD code) { return std::string(what) + " (error " + std::to_string(code) + ")"; }

// Reads exactly count bytes; false at the end of the stream or an error.
bool ReadExactly(HANDLE pipe, unsigned char* buffer, size_t count, std::vector<unsigned char>* all) {
    size_t done = 0;
    while (done < count) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer + done, static_cast<DWORD>(count - done), &got, nullptr) || got == 0) return false;
        // Partial data is kept as it arrives, so the caller still has it when a later read fails.
        all->insert(all->end(), buffer + done, buffer + done + got);
        done += got;
    }
    return true;
}

}  // namespace

std::string PipeOpenErrorText(const std::string& path, unsigned long code) {
    if (code == ERROR_FILE_NOT_FOUND) {
        std::string prefix = "\\\\.\\pipe\\";
        std::string name = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
        return "no agent serves " + path + ": to serve it from KeePass, tick \"Enable Windows OpenSSH agent (named "
               "pipe)\" in Keyferry's settings, with \"Pipe name\" " + name + ", and have \"Enable Keyferry\" "
               "checked in its menu";
    }
    if (code == ERROR_PIPE_BUSY) return ErrorText(("every instance of " + path + " stayed busy").c_str(), code);
    return ErrorText(("cannot open " + path).c_str(), code);
}

size_t CountFramedMessages(const std::vector<unsigned char>& bytes) {
    size_t count = 0;
    size_t at = 0;
    // at stays at or below the size, so the subtraction cannot wrap. Bytes 00 00 00 01 0B 00 00
    // count as 1: the first frame takes 5, and the 2 left cannot hold a length field.
    while (bytes.size() - at >= 4) {
        uint64_t length = BigEndian32(&bytes[at]);
        if (bytes.size() - at - 4 < length) break;
        at += 4 + static_cast<size_t>(length);
        ++count;
    }
    return count;
}

bool ExchangeOverPipe(const std::string& path, const std::vector<unsigned char>& requests,
                      const PipeSendOptions& options, PageantExchange* exchange, std::string* error) {
    FileHandle pipe;
    for (int attempt = 0; attempt < 2; ++attempt) {
        pipe.Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe) break;
        DWORD code = GetLastError();
        if (code != ERROR_PIPE_BUSY || attempt == 1) {
            *error = PipeOpenErrorText(path, code);
            return false;
        }
        // The wait's result is not looked at: the second open shows whether an instance came free,
        // and its error is the one reported.
        WaitNamedPipeA(path.c_str(), 5000);
    }
    size_t chunk = options.chunk ? options.chunk : requests.size();
    // 10 bytes with a chunk of 4 go out as 4, 4 and 2, with a pause before the second and third.
    for (size_t at = 0; at < requests.size(); at += chunk) {
        if (at > 0) Sleep(options.pauseMs);
        DWORD length = static_cast<DWORD>(std::min(chunk, requests.size() - at));
        DWORD written = 0;
        if (!WriteFile(pipe.Get(), requests.data() + at, length, &written, nullptr) || written != length) {
            *error = ErrorText(("cannot write to " + path).c_str(), GetLastError());
            return false;
        }
    }
    exchange->result = 0;
    exchange->reply.clear();
    if (options.stallMs) {
        Sleep(options.stallMs);
        return true;
    }
    size_t expected = CountFramedMessages(requests);
    if (expected == 0) expected = 1;  // an over-long or broken request: see what comes
    std::vector<unsigned char> buffer(256 * 1024);  // the longest reply of the pipe, length field included
    size_t replies = 0;
    for (; replies < expected; ++replies) {
        if (!ReadExactly(pipe.Get(), buffer.data(), 4, &exchange->reply)) break;
        uint32_t length = BigEndian32(buffer.data());
        // The body must fit behind the header in buffer, so a length above 262140 ends the
        // reading.
        if (length > buffer.size() - 4) break;
        if (!ReadExactly(pipe.Get(), buffer.data() + 4, length, &exchange->reply)) break;
    }
    exchange->result = replies == expected ? 1 : 0;
    return true;
}
