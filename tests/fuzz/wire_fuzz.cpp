// Fuzz target for the wire readers (GetString, GetExpectedString, GetMpint,
// GetMpintUnsigned, and BignumReadSsh1 as the structure readers use it).
// Input: one byte k (at most 64), k operation bytes, then the region,
// copied into a heap block of exactly its size. The operations run one
// after the other on one cursor over the region. Properties: a failed read
// leaves the cursor as it was; a successful one advances by exactly what it
// consumed; every number equals the bytes it was read from, and writing it
// back and reading it again gives the same value.
#include <cstring>

#include "pubkey/bignum.h"
#include "tests/fuzz/fuzz_support.h"
#include "framework/base/memory.h"
#include "pubkey/wire_encoding.h"

namespace {

// Value of x equals the big-endian magnitude bytes[0..n-1].
bool EqualsBytes(const BignumWord* x, const unsigned char* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (BignumGetByte(x, n - 1 - i) != bytes[i]) return false;
    }
    return BignumBitLength(x) <= 8 * n;
}

void CheckRoundTrip(const BignumWord* x) {
    const int32_t size = BignumSsh2Size(x);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(size_t(size)));
    FUZZ_CHECK(PutMpint(out, x) == size);
    WireCursor c = {out, size};
    Bignum again = GetMpint(&c);  // the written form is never negative
    FUZZ_CHECK(again != nullptr && c.remaining == 0 && BignumCompare(again, x) == 0);
    BignumRelease(again);
    std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0x10000) return 0;
    size_t k = data[0] > 64 ? 64 : data[0];
    if (k > size - 1) k = size - 1;
    const uint8_t* ops = data + 1;
    const size_t regionSize = size - 1 - k;
    unsigned char* region = ExactCopy(data + 1 + k, regionSize);
    WireCursor c = {region, static_cast<int32_t>(regionSize)};

    for (size_t i = 0; i < k; ++i) {
        const WireCursor before = c;
        // What a string at the cursor would be, judged from the raw bytes.
        bool stringFits = false;
        int32_t n = 0;
        if (before.remaining >= 4) {
            n = UnsignedToInt(LoadBigEndian32(before.position));
            stringFits = n >= 0 && n <= before.remaining - 4;
        }
        const unsigned char* bytes = before.position + 4;
        switch (ops[i] % 5) {
        case 0: {
            int32_t length = -7;
            const unsigned char* s = GetString(&c, &length);
            FUZZ_CHECK((s != nullptr) == stringFits);
            if (s) FUZZ_CHECK(s == bytes && length == n);
            else FUZZ_CHECK(length == -7);
            break;
        }
        case 1: {
            const bool match = GetExpectedString(&c, "ssh-rsa");
            FUZZ_CHECK(match == (stringFits && n == 7 && std::memcmp(bytes, "ssh-rsa", 7) == 0));
            break;
        }
        case 2:
        case 3: {
            const bool isSigned = ops[i] % 5 == 2;
            Bignum x = isSigned ? GetMpint(&c) : GetMpintUnsigned(&c);
            const bool expected = stringFits && !(isSigned && n > 0 && bytes[0] >= 0x80);
            FUZZ_CHECK((x != nullptr) == expected);
            if (x) {
                FUZZ_CHECK(EqualsBytes(x, bytes, n));
                CheckRoundTrip(x);
                BignumRelease(x);
            }
            break;
        }
        case 4: {
            Bignum x = nullptr;
            const int32_t used = BignumReadSsh1(c.position, c.remaining, &x);
            if (c.remaining < 2) {
                FUZZ_CHECK(used == -1 && x == nullptr);
                break;
            }
            const int32_t bits = (int32_t(c.position[0]) << 8) | c.position[1];
            const int32_t w = (bits + 7) / 8;
            if (w + 2 > c.remaining) {
                FUZZ_CHECK(used == -1 && x == nullptr);
            } else {
                FUZZ_CHECK(used == w + 2 && x != nullptr && EqualsBytes(x, c.position + 2, w));
                BignumRelease(x);
                c.position += used;
                c.remaining -= used;
            }
            break;
        }
        }
        if (ops[i] % 5 != 4) {
            const bool moved = c.position != before.position;
            if (moved) {
                FUZZ_CHECK(c.position == bytes + n && c.remaining == before.remaining - 4 - n);
            } else {
                FUZZ_CHECK(c.remaining == before.remaining);
            }
        }
        FUZZ_CHECK(c.remaining >= 0 && c.position + c.remaining == region + regionSize);
    }
    std::free(region);
    return 0;
}
