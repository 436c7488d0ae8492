// agent-request.exe: a command-line client of the Windows agent channel (or,
// with --pipe, of the Windows OpenSSH agent pipe), for tests and for users
// who want to see what the agent offers.
//
//   agent-request.exe --version
//       the program and its version
//   agent-request.exe [--map-size N] list
//       one line per SSH-2 key the agent lists: the public blob in Base64,
//       a blank, the comment
//   agent-request.exe [--map-size N] sign N FILE
//       the Base64 signature blob of FILE's bytes made by the N-th key of
//       the list (counted from 1)
//   agent-request.exe [--map-size N] raw HEX
//       sends HEX (a whole request, length field included) and prints
//       "result R" (what WM_COPYDATA returned) and "reply HEX" (the mapping's
//       bytes afterwards: 4 plus their length field, cut to the mapping size)
//   agent-request.exe [--map-size N | --pipe [NAME]] --stdio
//       relays framed requests from standard input to the agent and its
//       framed replies to standard output until the end of input (for
//       keyferry-bridge --exec from WSL); see stdio_relay.h
//
// --map-size gives the size of the file mapping (default 8192). --pipe [NAME]
// talks to \\.\pipe\NAME (default openssh-ssh-agent) instead, one
// connection per command: raw then sends HEX (which may hold several
// requests) and reads one reply for each, "result 1" when all came, 0 when
// the agent closed the connection first; --split N writes it N bytes at a
// time with 50 ms between, --stall MS writes it and hangs up after MS
// milliseconds without reading. Errors (no
// agent window, a refused or failed request, bad arguments) are reported on
// standard error with exit code 1 (2 for bad arguments). raw prints its two
// lines also when the agent refused the request.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "tools/agent-request/pageant_client.h"
#include "tools/agent-request/pipe_client.h"
#include "tools/agent-request/stdio_relay.h"
#include "framework/base/version.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kSsh2RequestIdentities = 11;
constexpr unsigned char kSsh2IdentitiesAnswer = 12;
constexpr unsigned char kSsh2SignRequest = 13;
constexpr unsigned char kSsh2SignResponse = 14;

int Fail(const std::string& message) {
    std::fprintf(stderr, "agent-request: %s\n", message.c_str());
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: agent-request.exe [--map-size N | --pipe [NAME]] list\n"
                 "       agent-request.exe [--map-size N | --pipe [NAME]] sign N FILE\n"
                 "       agent-request.exe [--map-size N | --pipe [NAME] [--split N] [--stall MS]] raw HEX\n"
                 "       agent-request.exe [--map-size N | --pipe [NAME]] --stdio\n"

                 "       agent-request.exe --version\n");
    return 2;
}

// Which channel the requests take.
struct Channel {
    uint32_t mapSize = kDefaultMappingSize;
    bool pipe = false;
    std::string pipePath;
    PipeSendOptions pipeOptions;
};

bool Exchange(const Channel& channel, const std::vector<unsigned char>& request, PageantExchange* exchange,
              std::string* error) {
    if (channel.pipe) return ExchangeOverPipe(channel.pipePath, request, channel.pipeOptions, exchange, error);
    return ExchangeWithAgent(request, channel.mapSize, exchange, error);
}

std::string Base64(const Bytes& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        char group[4];
        Base64EncodeGroup(data.data() + i, static_cast<int>(std::min<size_t>(3, data.size() - i)), group);
        out.append(group, 4);
    }
    return out;
}

std::string Hex(const Bytes& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool ParseHex(const char* text, Bytes* out) {
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != ':') digits += *p;
    if (digits.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(static_cast<unsigned char>(std::strtol(pair, nullptr, 16)));
    }
    return true;
}

bool ParseCount(const char* text, unsigned long* value) {
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end || errno) return false;
    *value = v;
    return true;
}

// Reads SSH wire fields; every read checks that it stays inside the data.
class Reader {
public:
    Reader(const Bytes& data, size_t start) : m_data(data), m_pos(start) {}
    bool U32(uint32_t* value) {
        if (m_data.size() - m_pos < 4) return false;
        const unsigned char* p = &m_data[m_pos];
        *value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_pos += 4;
        return true;
    }
    bool String(Bytes* value) {
        uint32_t length;
        if (!U32(&length) || m_data.size() - m_pos < length) return false;
        value->assign(m_data.begin() + m_pos, m_data.begin() + m_pos + length);
        m_pos += length;
        return true;
    }

private:
    const Bytes& m_data;
    size_t m_pos;
};

void PutString(Bytes* out, const Bytes& value) {
    uint32_t n = static_cast<uint32_t>(value.size());
    out->insert(out->end(), {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    out->insert(out->end(), value.begin(), value.end());
}

// One request and its reply; false (with the error reported) on anything
// but an answered request whose reply has the expected type.
bool Ask(const Bytes& message, const Channel& channel, unsigned char expected, Bytes* reply) {
    PageantExchange exchange;
    std::string error;
    if (!Exchange(channel, FrameMessage(message), &exchange, &error)) {
        Fail(error);
        return false;
    }
    if (exchange.result == 0) {
        Fail("the agent refused the request");
        return false;
    }
    const Bytes& r = exchange.reply;
    if (r.size() < 5 || r.size() - 4 != ((size_t(r[0]) << 24) | (size_t(r[1]) << 16) | (size_t(r[2]) << 8) | r[3])) {
        Fail(channel.pipe ? "the reply is incomplete" : "the reply does not fit in the mapping");
        return false;
    }
    if (exchange.reply[4] != expected) {
        Fail(exchange.reply[4] == 5 ? "the agent answered with failure" : "unexpected reply type");
        return false;
    }
    *reply = exchange.reply;
    return true;
}

struct Key {
    Bytes blob;
    Bytes comment;
};

bool ListKeys(const Channel& channel, std::vector<Key>* keys) {
    Bytes reply;
    if (!Ask({kSsh2RequestIdentities}, channel, kSsh2IdentitiesAnswer, &reply)) return false;
    Reader reader(reply, 5);
    uint32_t count;
    if (!reader.U32(&count)) return Fail("malformed identity list") == 0;
    for (uint32_t i = 0; i < count; ++i) {
        Key key;
        if (!reader.String(&key.blob) || !reader.String(&key.comment)) return Fail("malformed identity list") == 0;
        keys->push_back(key);
    }
    return true;
}

bool ReadWholeFile(const char* path, Bytes* data) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data->insert(data->end(), chunk, chunk + got);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int List(const Channel& channel) {
    std::vector<Key> keys;
    if (!ListKeys(channel, &keys)) return 1;
    for (const Key& key : keys)
        std::printf("%s %s\n", Base64(key.blob).c_str(), std::string(key.comment.begin(), key.comment.end()).c_str());
    return 0;
}

int Sign(const Channel& channel, const char* number, const char* path) {
    unsigned long index;
    if (!ParseCount(number, &index) || index == 0) return Usage();
    Bytes data;
    if (!ReadWholeFile(path, &data)) return Fail(std::string("cannot read ") + path);
    std::vector<Key> keys;
    if (!ListKeys(channel, &keys)) return 1;
    if (index > keys.size()) return Fail("the agent lists " + std::to_string(keys.size()) + " keys");
    Bytes message = {kSsh2SignRequest};
    PutString(&message, keys[index - 1].blob);
    PutString(&message, data);
    message.insert(message.end(), {0, 0, 0, 0});  // flags
    Bytes reply;
    if (!Ask(message, channel, kSsh2SignResponse, &reply)) return 1;
    Reader reader(reply, 5);
    Bytes signature;
    if (!reader.String(&signature)) return Fail("malformed signature reply");
    std::printf("%s\n", Base64(signature).c_str());
    return 0;
}

int Raw(const Channel& channel, const char* hex) {
    Bytes request;
    if (!ParseHex(hex, &request)) return Usage();
    PageantExchange exchange;
    std::string error;
    if (!Exchange(channel, request, &exchange, &error)) return Fail(error);
    if (channel.pipeOptions.stallMs) return 0;
    std::printf("result %ld\nreply %s\n", static_cast<long>(exchange.result), Hex(exchange.reply).c_str());
    std::fflush(stdout);
    if (exchange.result == 0) return Fail("the agent refused the request");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("agent-request %s\n", KEYFERRY_VERSION);
        return 0;
    }
    Channel channel;
    bool mapSizeGiven = false;
    bool stdio = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        unsigned long value;
        if (option == "--map-size") {
            if (i + 1 >= argc || !ParseCount(argv[i + 1], &value) || value == 0 || value > 0x7fffffff) return Usage();
            channel.mapSize = static_cast<uint32_t>(value);
            mapSizeGiven = true;
            ++i;
        } else if (option == "--pipe") {
            channel.pipe = true;
            std::string name = "openssh-ssh-agent";
            // A name follows unless the next word is a command or option.
            if (i + 1 < argc && argv[i + 1][0] != '-' && std::strcmp(argv[i + 1], "list") != 0 &&
                std::strcmp(argv[i + 1], "sign") != 0 && std::strcmp(argv[i + 1], "raw") != 0) {
                name = argv[++i];
            }
            channel.pipePath = std::string("\\\\.\\pipe\\") + name;
        } else if (option == "--stdio") {
            stdio = true;
        } else if (option == "--split" || option == "--stall") {
            if (i + 1 >= argc || !ParseCount(argv[i + 1], &value) || value == 0 || value > 0x7fffffff) return Usage();
            if (option == "--split") channel.pipeOptions.chunk = value;
            else channel.pipeOptions.stallMs = static_cast<unsigned>(value);
            ++i;
        } else {
            break;
        }
    }
    if (channel.pipe && mapSizeGiven) return Usage();
    if (!channel.pipe && (channel.pipeOptions.chunk || channel.pipeOptions.stallMs)) return Usage();
    if (stdio) {
        // A mapping must hold at least the length field and a type byte.
        if (i < argc || channel.pipeOptions.chunk || channel.pipeOptions.stallMs || channel.mapSize < 5) return Usage();
        return RelayStandardStreams(channel.mapSize, channel.pipe ? channel.pipePath : std::string());
    }
    if (i >= argc) return Usage();
    std::string command = argv[i];
    int left = argc - i - 1;
    if (command == "list" && left == 0) return List(channel);
    if (command == "sign" && left == 2) return Sign(channel, argv[i + 1], argv[i + 2]);
    if (command == "raw" && left == 1) return Raw(channel, argv[i + 1]);
    return Usage();
}
