// Owning wrappers for Win32 handles. Each kind of handle has its own
// "no handle" value (a file from CreateFileA is INVALID_HANDLE_VALUE when it
// failed, a thread or event handle is null), so each kind gets its own traits
// and a wrapper never closes a value that is not a handle.
#ifndef KEYFERRY_FRAMEWORK_WIN_HANDLE_H
#define KEYFERRY_FRAMEWORK_WIN_HANDLE_H

#include "win32.h"

template <typename Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() : m_value(Traits::Invalid()) {}
    explicit UniqueHandle(Type value) : m_value(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_value(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool IsValid() const { return m_value != Traits::Invalid(); }
    explicit operator bool() const { return IsValid(); }
    Type Get() const { return m_value; }

    // Closes the held handle (if any) and takes value.
    void Reset(Type value = Traits::Invalid()) {
        if (IsValid()) Traits::Close(m_value);
        m_value = value;
    }
    // Gives up ownership without closing.
    Type Release() {
        Type value = m_value;
        m_value = Traits::Invalid();
        return value;
    }

private:
    Type m_value;
};

// Threads, events, processes, tokens, file mappings: null when absent.
struct KernelHandleTraits {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { CloseHandle(h); }
};
// Files from CreateFileA: INVALID_HANDLE_VALUE when absent.
struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) { CloseHandle(h); }
};
struct SocketTraits {
    using Type = SOCKET;
    static Type Invalid() { return INVALID_SOCKET; }
    static void Close(Type s) { closesocket(s); }
};
struct ModuleTraits {
    using Type = HMODULE;
    static Type Invalid() { return nullptr; }
    static void Close(Type m) { FreeLibrary(m); }
};
struct LocalMemoryTraits {
    using Type = HLOCAL;
    static Type Invalid() { return nullptr; }
    static void Close(Type m) { LocalFree(m); }
};
struct MappedViewTraits {  // a view from MapViewOfFile
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type view) { UnmapViewOfFile(view); }
};

using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;
using SocketHandle = UniqueHandle<SocketTraits>;
using ModuleHandle = UniqueHandle<ModuleTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;
using MappedView = UniqueHandle<MappedViewTraits>;

// A handle from OpenFileMappingA and friends may come back as either null or
// INVALID_HANDLE_VALUE depending on the call; both mean "none".
inline HANDLE NormalizeHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

#endif
