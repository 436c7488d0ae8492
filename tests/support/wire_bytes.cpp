/*
 * Builds agent messages bottom up: U32 and Cat make Str, and Mpint and Frame add their own rules
 * on top.
 */
#include "tests/support/wire_bytes.h"

const Bytes kFailure = {0, 0, 0, 1, 5};
const Bytes kSuccess = {0, 0, 0, 1, 6};

Bytes U32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes Str(const Bytes& bytes) { return Cat({U32(static_cast<uint32_t>(bytes.size())), bytes}); }
Bytes Str(const std::string& text) { return Str(Bytes(text.begin(), text.end())); }

Bytes Mpint(const Bytes& magnitude) {
    size_t zeros = 0;
    while (zeros < magnitude.size() && magnitude[zeros] == 0) ++zeros;
    Bytes value(magnitude.begin() + static_cast<long>(zeros), magnitude.end());
    // A set top bit would read as a negative number: {0, 0x80} is stripped to {0x80}, then becomes
    // {0, 0x80} again, encoded as 0 0 0 2 0 0x80.
    if (!value.empty() && (value[0] & 0x80)) value.insert(value.begin(), 0);
    return Str(value);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Frame(unsigned char type, const Bytes& body) {
    // The length counts the type byte but not itself, so type 5 with an empty body equals
    // kFailure.
    return Cat({U32(static_cast<uint32_t>(body.size() + 1)), Bytes{type}, body});
}
