/*
 * Searches, cuts, formats and wipes the text held in m_text. Out-of-range positions and counts are
 * clamped or give an empty result or -1, and the cutting methods return new strings and leave this
 * one unchanged. Format and Wipe alter the object in place, so pointers got earlier from GetString
 * must not be used after them.
 */
#include "framework/base/cstring.h"

#include <cstdarg>
#include <cstdio>

#include "framework/base/memory.h"

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

int CString::CompareNoCase(const char* text) const {
    const char* a = m_text.c_str();
    const char* b = text ? text : "";
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(Lower(*a));
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char.
        // A shorter text meets its zero byte first: "ab" against "ABC" gives -1.
        unsigned char cb = static_cast<unsigned char>(Lower(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int CString::Find(char c, int start) const {
    if (start < 0) start = 0;
    size_t i = m_text.find(c, static_cast<size_t>(start));
    return i == std::string::npos ? -1 : static_cast<int>(i);
}

int CString::ReverseFind(char c) const {
    size_t i = m_text.rfind(c);
    return i == std::string::npos ? -1 : static_cast<int>(i);
}

CString CString::Left(int count) const {
    if (count <= 0) return CString();
    return CString(m_text.substr(0, static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
    if (count <= 0) return CString();
    size_t n = static_cast<size_t>(count);
    if (n >= m_text.size()) return *this;
    return CString(m_text.substr(m_text.size() - n));
}

CString CString::Mid(int first, int count) const {
    if (first < 0) first = 0;
    if (static_cast<size_t>(first) >= m_text.size()) return CString();
    if (count < 0) return CString(m_text.substr(static_cast<size_t>(first)));
    return CString(m_text.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass only measures; it uses up copy, so args is still fresh for the second pass.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        m_text.clear();
    } else {
        std::string out(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(n));
        // The swap comes after the formatting, so an argument may point into this string's own
        // text.
        m_text.swap(out);
    }
    va_end(args);
}

void CString::Wipe() {
    // The whole buffer, not just the characters in use: growing to the
    // capacity never moves the text, so no copy is left behind.
    m_text.resize(m_text.capacity());
    if (!m_text.empty()) WipeMemory(&m_text[0], m_text.size());
    m_text.clear();
    m_text.shrink_to_fit();
}
