#include "framework/base/memory.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<const MemoryObserver*> g_memoryObserver{nullptr};
std::atomic<size_t> g_fallibleLimit{0};

[[noreturn]] void OutOfMemory() { FatalError("Out of memory!"); }

// 0x7fffffff / size, written so the product count * size cannot overflow.
bool CountFits(uint32_t count, uint32_t size) {
    return size != 0 && count <= 0x7fffffffu / size;
}

}  // namespace

void SetMemoryObserver(const MemoryObserver* observer) { g_memoryObserver.store(observer); }

void* AllocArray(uint32_t count, uint32_t size) {
    if (!CountFits(count, size)) OutOfMemory();
    size_t bytes = static_cast<size_t>(count) * size;  // <= 0x7fffffff
    if (bytes == 0) bytes = 1;
    void* p = std::malloc(bytes);
    if (!p) OutOfMemory();
    if (const MemoryObserver* o = g_memoryObserver.load(); o && o->onAlloc) o->onAlloc(p, bytes);
    return p;
}

void SetFallibleAllocationLimit(size_t bytes) { g_fallibleLimit.store(bytes); }

void* TryAllocArray(uint32_t count, uint32_t size) {
    if (!CountFits(count, size)) return nullptr;
    size_t bytes = static_cast<size_t>(count) * size;
    if (bytes == 0) bytes = 1;
    const size_t limit = g_fallibleLimit.load();
    if (limit != 0 && bytes > limit) return nullptr;
    void* p = std::malloc(bytes);
    if (!p) return nullptr;
    if (const MemoryObserver* o = g_memoryObserver.load(); o && o->onAlloc) o->onAlloc(p, bytes);
    return p;
}

void* ResizeArray(void* p, uint32_t count, uint32_t size) {
    if (!CountFits(count, size)) OutOfMemory();
    size_t bytes = static_cast<size_t>(count) * size;
    if (!p) {
        void* q = std::malloc(bytes);
        if (!q && bytes != 0) OutOfMemory();
        if (!q) q = std::malloc(1);  // malloc(0) may return null on success
        if (!q) OutOfMemory();
        if (const MemoryObserver* o = g_memoryObserver.load(); o && o->onAlloc) o->onAlloc(q, bytes);
        return q;
    }
    // A resize counts as releasing the old block and handing out a new one.
    const MemoryObserver* o = g_memoryObserver.load();
    if (o && o->onFree) o->onFree(p);
    // realloc(p, 0) frees p on some platforms; keep a block alive instead.
    void* q = std::realloc(p, bytes ? bytes : 1);
    if (!q) OutOfMemory();
    if (o && o->onAlloc) o->onAlloc(q, bytes);
    return q;
}

void FreeMemory(void* p) {
    if (!p) return;
    if (const MemoryObserver* o = g_memoryObserver.load(); o && o->onFree) o->onFree(p);
    std::free(p);
}

void WipeMemory(void* p, size_t n) {
    if (!p || n == 0) return;
#if defined(__GNUC__)
    // memset clears whole words (and wider) at a time. The empty asm that
    // takes the block's address and clobbers memory tells the compiler the
    // zeros may be read, so the stores stay even when the block is freed
    // straight afterwards (the same guarantee explicit_bzero gives).
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
#endif
}

char* DuplicateString(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    if (n > 0x7fffffffu) OutOfMemory();
    char* copy = static_cast<char*>(AllocArray(static_cast<uint32_t>(n), 1));
    std::memcpy(copy, text, n);
    return copy;
}

char* NewTextFromBytes(const void* bytes, int32_t length) {
    char* text = static_cast<char*>(AllocArray(static_cast<uint32_t>(length) + 1, 1));
    if (length > 0) std::memcpy(text, bytes, static_cast<size_t>(length));
    text[length] = '\0';
    return text;
}

static char* FormatNewV(const char* format, va_list args) {
    uint32_t size = 512;
    char* buffer = static_cast<char*>(AllocArray(size, 1));
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int r = std::vsnprintf(buffer, size, format, copy);
        va_end(copy);
        if (r >= 0 && static_cast<uint32_t>(r) < size) return buffer;
        if (r > 0) {
            if (static_cast<uint32_t>(r) >= 0x7fffffffu) OutOfMemory();
            size = static_cast<uint32_t>(r) + 1;
        } else {
            if (size > 0x7fffffffu - 512) OutOfMemory();
            size += 512;
        }
        buffer = static_cast<char*>(ResizeArray(buffer, size, 1));
    }
}

char* FormatNew(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = FormatNewV(format, args);
    va_end(args);
    return text;
}
