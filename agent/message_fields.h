// Field access inside one agent message: big-endian uint32s and strings read
// through a WireCursor bounded by the message end. Each reader checks that
// the whole field lies inside the cursor's region before it consumes
// anything; on failure the cursor is unchanged.
#ifndef KEYFERRY_AGENT_MESSAGE_FIELDS_H
#define KEYFERRY_AGENT_MESSAGE_FIELDS_H

#include <cstdint>

#include "memory.h"
#include "wire_cursor.h"

inline uint32_t LoadMessageUint32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreMessageUint32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// A uint32; false when fewer than 4 bytes remain.
inline bool ReadMessageUint32(WireCursor* cursor, uint32_t* value) {
    if (cursor->remaining < 4) return false;
    *value = LoadMessageUint32(cursor->position);
    cursor->position += 4;
    cursor->remaining -= 4;
    return true;
}

// A string: uint32 length n, then n bytes. *data points into the message.
// The length is taken as signed 32-bit: a negative one, or one reaching past
// the region, is malformed (false).
inline bool ReadMessageString(WireCursor* cursor, const unsigned char** data, int32_t* length) {
    if (cursor->remaining < 4) return false;
    int32_t n = UnsignedToInt(LoadMessageUint32(cursor->position));
    if (n < 0 || n > cursor->remaining - 4) return false;  // remaining - 4 >= 0 here
    *data = cursor->position + 4;
    *length = n;
    cursor->position += 4 + n;
    cursor->remaining -= 4 + n;
    return true;
}

#endif
