// Loading and storing fixed-width integers from and to byte arrays in a
// given byte order. The pointers need no alignment.
#ifndef KEYFERRY_FRAMEWORK_BASE_BYTE_ORDER_H
#define KEYFERRY_FRAMEWORK_BASE_BYTE_ORDER_H

#include <cstdint>

// Each value is built from or split into single bytes by shifts, so the results do not depend on
// the byte order of the machine. The 64-bit functions call the 32-bit ones twice and differ only
// in which half lies at p and which at p + 4. No pointer is checked: the caller must provide 4 or
// 8 bytes.
inline uint32_t LoadBigEndian32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBigEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t LoadLittleEndian32(const unsigned char* p) {
    // The casts come before the shifts because a byte would otherwise be promoted to a signed int,
    // which a shift by 24 can overflow. Bytes 78 56 34 12 (hex) give 0x12345678.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLittleEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint64_t LoadBigEndian64(const unsigned char* p) {
    return (static_cast<uint64_t>(LoadBigEndian32(p)) << 32) | LoadBigEndian32(p + 4);
}

inline void StoreBigEndian64(unsigned char* p, uint64_t v) {
    StoreBigEndian32(p, static_cast<uint32_t>(v >> 32));
    StoreBigEndian32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t LoadLittleEndian64(const unsigned char* p) {
    return static_cast<uint64_t>(LoadLittleEndian32(p)) | (static_cast<uint64_t>(LoadLittleEndian32(p + 4)) << 32);
}

inline void StoreLittleEndian64(unsigned char* p, uint64_t v) {
    StoreLittleEndian32(p, static_cast<uint32_t>(v));
    StoreLittleEndian32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint32_t RotateLeft32(uint32_t x, int n) {  // 0 < n < 32
    // With n = 0 the right shift would be by 32, the full width, which is undefined.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t RotateRight32(uint32_t x, int n) {  // 0 < n < 32
    return (x >> n) | (x << (32 - n));
}

inline uint64_t RotateRight64(uint64_t x, int n) {  // 0 < n < 64
    return (x >> n) | (x << (64 - n));
}

#endif
