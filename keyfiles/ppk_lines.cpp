#include "keyfiles/ppk_lines.h"

#include <cstring>

#include "crypto/base64.h"
#include "framework/base/memory.h"

namespace {

bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void PpkStartReading(PpkLineReader* reader, const unsigned char* data, int32_t length) {
    reader->data = data;
    reader->length = length > 0 ? length : 0;
    reader->position = 0;
}

bool PpkReadHeaderName(PpkLineReader* reader, char name[kPpkMaxHeaderName], int32_t* nameLength) {
    // The shortest file that can carry a header is 39 bytes.
    if (reader->length < kPpkMaxHeaderName + 1) return false;
    int32_t pos = reader->position;
    int32_t count = 0;
    for (;;) {
        if (pos >= reader->length) return false;
        unsigned char c = reader->data[pos];
        if (c == ':') break;
        if (IsLineEnd(c) || count == kPpkMaxHeaderName) return false;
        name[count++] = static_cast<char>(c);
        ++pos;
    }
    // pos is the colon; the blank must follow inside the data.
    if (pos + 1 >= reader->length || reader->data[pos + 1] != ' ') return false;
    reader->position = pos + 2;
    *nameLength = count;
    return true;
}

bool PpkReadHeader(PpkLineReader* reader, const char* expected) {
    char name[kPpkMaxHeaderName];
    int32_t nameLength = 0;
    if (!PpkReadHeaderName(reader, name, &nameLength)) return false;
    return static_cast<size_t>(nameLength) == std::strlen(expected) &&
           std::memcmp(name, expected, static_cast<size_t>(nameLength)) == 0;
}

char* PpkReadValueLine(PpkLineReader* reader, int32_t* valueLength) {
    int32_t start = reader->position;
    int32_t end = start;
    while (end < reader->length && !IsLineEnd(reader->data[end])) ++end;
    if (end >= reader->length) return nullptr;  // no line end before the end of the data
    int32_t count = end - start;                 // < length <= 0x7fffffff
    char* value = NewTextFromBytes(reader->data + start, count);
    int32_t next = end + 1;
    // CR LF, LF CR, CR CR and LF LF each end one line.
    if (next < reader->length && IsLineEnd(reader->data[next])) ++next;
    reader->position = next;
    if (valueLength) *valueLength = count;
    return value;
}

bool PpkParseLineCount(const char* value, int32_t limit, int32_t* count) {
    const char* p = value;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t n = 0;  // stops growing past limit, so it never overflows
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > limit) return false;
    }
    if (negative && n != 0) return false;
    *count = static_cast<int32_t>(n);
    return true;
}

unsigned char* PpkReadBase64Section(PpkLineReader* reader, int32_t lineCount, int32_t* sectionLength) {
    // A section holds at most 48 bytes per line, and never more than three
    // bytes for every four characters left in the file: allocate the smaller.
    int64_t perLines = static_cast<int64_t>(lineCount) * kPpkBytesPerLine;
    int64_t perData = static_cast<int64_t>(reader->length - reader->position) / 4 * 3;
    int64_t capacity = perLines < perData ? perLines : perData;
    unsigned char* out = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(capacity), 1));
    int32_t used = 0;
    for (int32_t line = 0; line < lineCount; ++line) {
        int32_t lineLength = 0;
        char* text = PpkReadValueLine(reader, &lineLength);
        bool ok = text != nullptr && lineLength % 4 == 0 && lineLength <= kPpkMaxBase64Line;
        for (int32_t i = 0; ok && i < lineLength; i += 4) {
            unsigned char group[3];
            int n = Base64DecodeQuad(text + i, group);
            // capacity bounds every decoded group: 3 bytes per 4 characters read.
            if (n == 0 || used + n > capacity) {
                ok = false;
            } else {
                std::memcpy(out + used, group, static_cast<size_t>(n));
                used += n;
            }
            WipeMemory(group, sizeof group);
        }
        if (text) {
            WipeMemory(text, static_cast<size_t>(lineLength));
            FreeMemory(text);
        }
        if (!ok) {
            WipeMemory(out, static_cast<size_t>(capacity));
            FreeMemory(out);
            return nullptr;
        }
    }
    *sectionLength = used;
    return out;
}
