// Differential fuzz target for Base64DecodeQuad: every 4-byte group of the
// input is decoded and compared with a reference written from RFC 4648's
// table; an invalid group must leave the output untouched.
#include <cstring>

#include "crypto/base64.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reference: -1 for a character outside the alphabet, 64 for '='.
int Value(char c) {
    if (c == '=') return 64;
    const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
    return at ? int(at - kAlphabet) : -1;
}

int ReferenceDecode(const char* in, unsigned char* out) {
    int v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = Value(in[i]);
        if (v[i] < 0) return 0;
    }
    if (v[0] == 64 || v[1] == 64 || (v[2] == 64 && v[3] != 64)) return 0;
    const int count = v[2] == 64 ? 1 : v[3] == 64 ? 2 : 3;
    unsigned bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 6) | unsigned(v[i] == 64 ? 63 : v[i]);
    const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    std::memcpy(out, bytes, size_t(count));
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t pos = 0; pos + 4 <= size; pos += 4) {
        char* group = reinterpret_cast<char*>(ExactCopy(data + pos, 4));
        unsigned char* out = static_cast<unsigned char*>(std::malloc(3));
        std::memset(out, 0xa5, 3);
        unsigned char expected[3] = {0xa5, 0xa5, 0xa5};
        const int count = Base64DecodeQuad(group, out);
        FUZZ_CHECK(count == ReferenceDecode(group, expected));
        FUZZ_CHECK(std::memcmp(out, expected, 3) == 0);
        std::free(out);
        std::free(group);
    }
    return 0;
}
