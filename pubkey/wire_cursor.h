// A read position inside a caller's bytes and the number of bytes that remain
// in the region being parsed (a blob, a decoded file section, an agent
// message). Readers never read past position + remaining.
#ifndef KEYFERRY_PUBKEY_WIRE_CURSOR_H
#define KEYFERRY_PUBKEY_WIRE_CURSOR_H

#include <cstdint>

struct WireCursor {
    const unsigned char* position;
    int32_t remaining;  // >= 0
};

#endif
