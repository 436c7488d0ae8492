// Hex text <-> bytes for test tables.
#ifndef KEYFERRY_TESTS_SUPPORT_HEX_H
#define KEYFERRY_TESTS_SUPPORT_HEX_H

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<unsigned char> FromHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        int v = nibble(c);
        if (v < 0) continue;  // spaces between groups
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// The bytes of a number written with any count of hex digits, most
// significant first: an odd count has an implied leading zero digit.
inline std::vector<unsigned char> NumberFromHex(const std::string& digits) {
    return FromHex(digits.size() % 2 != 0 ? "0" + digits : digits);
}

inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<unsigned char>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<unsigned char> BytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

#endif
