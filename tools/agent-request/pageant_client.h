// The client side of the Windows agent channel, as PuTTY-family clients
// speak it: a named file mapping holding one request, its name sent to the
// "Pageant" window in WM_COPYDATA, the reply read back from the mapping.
#ifndef KEYFERRY_TOOLS_PAGEANT_CLIENT_H
#define KEYFERRY_TOOLS_PAGEANT_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kPageantCopyDataId = 0x804E50BA;
constexpr uint32_t kDefaultMappingSize = 8192;

struct PageantExchange {
    // What the agent's window returned from WM_COPYDATA: 1 when it answered.
    intptr_t result = 0;
    // The mapping's bytes after the call, from offset 0: 4 plus the length
    // field they start with, cut to the mapping size.
    std::vector<unsigned char> reply;
};

// Sends one framed request (length field included) through a new mapping of
// mappingSize bytes. False with a reason in error when there is no agent
// window, the mapping cannot be made or the request does not fit in it; a
// refusal by the agent is a true return with result 0.
bool ExchangeWithAgent(const std::vector<unsigned char>& request, uint32_t mappingSize, PageantExchange* exchange,
                       std::string* error);

// Frames a message (type byte and body) with its uint32 length.
std::vector<unsigned char> FrameMessage(const std::vector<unsigned char>& message);

#endif
