// Owning wrappers for Win32 handles. Each kind of handle has its own traits:
// the value a wrapper holds when empty and which values are no handle at
// all, so that a wrapper never closes a value that is not a handle. For the
// handles closed by CloseHandle both null and INVALID_HANDLE_VALUE mean
// "none" (CreateFileA fails with the one, CreateEventA with the other,
// OpenFileMappingA with either depending on the system), so a caller wraps
// whatever the call returned.
#ifndef KEYFERRY_FRAMEWORK_WIN_WIN_HANDLE_H
#define KEYFERRY_FRAMEWORK_WIN_WIN_HANDLE_H

#include "framework/base/unique_handle.h"
#include "framework/win/win32.h"

inline bool IsKernelHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Threads, events, processes, tokens, file mappings: null when empty.
struct KernelHandleTraits {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type h) { return IsKernelHandle(h); }
    static void Close(Type h) { CloseHandle(h); }
};
// Files and pipes from CreateFileA and CreateNamedPipeA: INVALID_HANDLE_VALUE
// when empty, as those calls return on failure.
struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsHandle(Type h) { return IsKernelHandle(h); }
    static void Close(Type h) { CloseHandle(h); }
};
struct SocketTraits {
    using Type = SOCKET;
    static Type Invalid() { return INVALID_SOCKET; }
    static bool IsHandle(Type s) { return s != INVALID_SOCKET; }
    static void Close(Type s) { closesocket(s); }
};
struct ModuleTraits {
    using Type = HMODULE;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type m) { return m != nullptr; }
    static void Close(Type m) { FreeLibrary(m); }
};
struct LocalMemoryTraits {
    using Type = HLOCAL;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type m) { return m != nullptr; }
    static void Close(Type m) { LocalFree(m); }
};
struct MappedViewTraits {  // a view from MapViewOfFile
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type view) { return view != nullptr; }
    static void Close(Type view) { UnmapViewOfFile(view); }
};

using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;
using SocketHandle = UniqueHandle<SocketTraits>;
using ModuleHandle = UniqueHandle<ModuleTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;
using MappedView = UniqueHandle<MappedViewTraits>;

#endif
