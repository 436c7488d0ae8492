// CString::Wipe leaves no copy of its text in the heap: this program
// replaces the global allocation functions so that every block freed while
// a secret is watched is searched for it. Its own program, because the
// replacement applies to everything linked in.
#include "framework/base/cstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#define KF_BLOCK_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define KF_BLOCK_SIZE(p) malloc_usable_size(p)
#endif

namespace {

const char* g_watched = nullptr;  // the secret looked for in freed blocks
size_t g_watchedLength = 0;
int g_freedCopies = 0;  // freed blocks that still held it

void Inspect(const void* block, size_t size) {
    if (g_watched == nullptr || size < g_watchedLength) return;
    const char* begin = static_cast<const char*>(block);
    if (std::search(begin, begin + size, g_watched, g_watched + g_watchedLength) != begin + size) ++g_freedCopies;
}

// Looks for the secret without its first byte: emptying a string writes the
// terminator there, and what follows is still the secret.
void Watch(const char* secret) {
    g_watched = secret + 1;
    g_watchedLength = std::strlen(secret) - 1;
    g_freedCopies = 0;
}

int StopWatching() {
    g_watched = nullptr;
    return g_freedCopies;
}

// Longer than any short-string buffer, so the text lives in the heap.
const char kSecret[] = "correct horse battery staple, the entry's password";

}  // namespace

void* operator new(size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    Inspect(block, KF_BLOCK_SIZE(block));
    std::free(block);
}

void operator delete(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    Inspect(block, size);
    std::free(block);
}

namespace {

TEST(CStringWipe, AnUnwipedTextIsFoundInTheFreedBlock) {
    // The check itself: a text destroyed without Wipe leaves its bytes.
    Watch(kSecret);
    { CString password(kSecret); }
    EXPECT_EQ(StopWatching(), 1);
}

TEST(CStringWipe, WipeLeavesNoCopyBehind) {
    struct Case {
        const char* what;
        void (*make)(CString&);
    } cases[] = {
        {"constructed from the text", [](CString& s) { s = CString(kSecret); }},
        {"copied from another CString, which is wiped too", [](CString& s) {
             CString original(kSecret);
             s = original;
             original.Wipe();
         }},
        {"built by appending", [](CString& s) {
             s = "correct horse battery staple";
             s += ", the entry's password";
         }},
    };
    for (const Case& c : cases) {
        // Watched until the CString itself is gone: its buffer may be freed
        // by Wipe or by its destructor.
        Watch(kSecret);
        {
            CString password;
            c.make(password);
            password.Wipe();
            EXPECT_TRUE(password.IsEmpty()) << c.what;
        }
        EXPECT_EQ(StopWatching(), 0) << c.what;
    }
}

}  // namespace
