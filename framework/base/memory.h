// Allocation, wiping and fatal errors.
//
// No allocation routine ever returns null: exhaustion, or a count * size
// product that would exceed 0x7fffffff bytes, ends the process through
// FatalError("Out of memory!"). The one exception is TryAllocArray, for a
// block so large that not getting it is the failure of one piece of input
// (a key file's Argon2 memory), not of the program. Every block from
// AllocArray, TryAllocArray, ResizeArray, DuplicateString and FormatNew is
// released with FreeMemory.
#ifndef KEYFERRY_FRAMEWORK_BASE_MEMORY_H
#define KEYFERRY_FRAMEWORK_BASE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// count * size bytes, uninitialised; size must be > 0. A request for 0 bytes
// yields a 1-byte block.
void* AllocArray(uint32_t count, uint32_t size);

// As AllocArray, but null when the block cannot be had (or count * size
// would exceed 0x7fffffff bytes, or the limit below): the caller reports
// that as its own failure. Only for large blocks whose size comes from
// input; everything else uses AllocArray.
void* TryAllocArray(uint32_t count, uint32_t size);

// Test seam: TryAllocArray refuses every request of more than bytes bytes,
// as a heap would that has no block that large. 0 (the default) sets no
// limit. AllocArray and the others are not affected.
void SetFallibleAllocationLimit(size_t bytes);

// Typed convenience over AllocArray.
template <typename T>
inline T* AllocArrayOf(uint32_t count) {
    return static_cast<T*>(AllocArray(count, static_cast<uint32_t>(sizeof(T))));
}

// One new T with every byte zero: a plain record whose pointers start null.
template <typename T>
inline T* AllocZeroedOf() {
    T* record = AllocArrayOf<T>(1);
    std::memset(record, 0, sizeof *record);
    return record;
}

// Resizes p (null allocates) to count * size bytes, keeping the contents up
// to the smaller size. No 0-to-1 adjustment. Never null.
void* ResizeArray(void* p, uint32_t count, uint32_t size);

// Releases a block; null does nothing.
void FreeMemory(void* p);

// Writes zero into p[0] .. p[n-1], a word or more at a time, with stores the
// optimiser cannot drop even when the block is released right afterwards.
// Null or n == 0 writes nothing.
void WipeMemory(void* p, size_t n);

// A new copy of text including its terminator; null gives null.
char* DuplicateString(const char* text);

// A new text of the length bytes at bytes and a terminating zero: a text
// taken from a field with a length count (an embedded zero shortens it).
// 0 <= length < 0x7fffffff; bytes may be null when length is 0.
char* NewTextFromBytes(const void* bytes, int32_t length);

// printf-style formatting into a new block owned by the caller.
char* FormatNew(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Shows the formatted message ("Pageant Fatal Error", system-modal, error
// icon; on a platform without message boxes it goes to stderr) and ends the
// process with exit code 1.
[[noreturn]] void FatalError(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The same 32 bits read as a two's-complement signed value.
inline int32_t UnsignedToInt(uint32_t value) {
    return static_cast<int32_t>(value);  // modular conversion, defined since C++20 and by every compiler we use
}

// Test seam: an observer told about every block that the helpers hand out
// and take back. onAlloc sees the block and its size after allocation;
// onFree sees the block just before it is released (its bytes still
// readable). Null observers (the default) cost one test per call.
struct MemoryObserver {
    void (*onAlloc)(void* block, size_t bytes);
    void (*onFree)(void* block);
};
void SetMemoryObserver(const MemoryObserver* observer);

#endif
