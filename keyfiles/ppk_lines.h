// The lexical layer of the PuTTY private key format: header names, value
// lines, line counts and Base64 sections, read from one position that every
// successful read advances.
//
// None of these readers modifies the data. After a failed read the position
// means nothing; callers abandon the file on the first failure.
#ifndef KEYFERRY_KEYFILES_PPK_LINES_H
#define KEYFERRY_KEYFILES_PPK_LINES_H

#include <cstdint>

struct PpkLineReader {
    const unsigned char* data;  // the whole file; not owned
    int32_t length;             // >= 0
    int32_t position;           // 0 <= position <= length
};

constexpr int32_t kPpkMaxHeaderName = 38;
constexpr int32_t kPpkMaxBase64Line = 64;
constexpr int32_t kPpkBytesPerLine = 48;

void PpkStartReading(PpkLineReader* reader, const unsigned char* data, int32_t length);

// Reads "name: " and checks that the name is exactly expected (same bytes,
// same length). Fails when the data is shorter than 39 bytes in total, when
// a CR or LF comes before the colon, when more than 38 characters come
// before it, when the colon is not followed by a blank, or when the data ends
// before the blank. On success the position is just after the blank.
bool PpkReadHeader(PpkLineReader* reader, const char* expected);

// As PpkReadHeader, but hands back the name read (at most 38 bytes, copied
// into name[0..*nameLength-1], not terminated) instead of comparing it.
bool PpkReadHeaderName(PpkLineReader* reader, char name[kPpkMaxHeaderName], int32_t* nameLength);

// Reads the bytes up to the first CR or LF. The line end, and one more CR or
// LF right after it, are consumed. Fails when no CR or LF comes before the end
// of the data. On success returns a new zero-terminated copy of the line
// (FreeMemory) and its byte count in *valueLength (when given); the copy may
// hold zero bytes of its own, so the count is the line's true length.
char* PpkReadValueLine(PpkLineReader* reader, int32_t* valueLength);

// Line count of a value: optional leading white space, an optional sign,
// then decimal digits up to the first other character; no digits give 0.
// Returns false for a negative count or one above limit (the caller passes
// the bytes that remain, since every line takes at least one byte).
bool PpkParseLineCount(const char* value, int32_t limit, int32_t* count);

// Reads lineCount Base64 lines (each a value line whose length is a multiple
// of 4 and at most 64, decoded group by group) and returns their decoded
// bytes joined, as a new array (FreeMemory; the caller wipes it when it is
// secret) with the byte count in *sectionLength. lineCount must be
// 0 <= lineCount <= the bytes that remain. Returns null, having released
// (and wiped) its buffer, when any line fails.
unsigned char* PpkReadBase64Section(PpkLineReader* reader, int32_t lineCount, int32_t* sectionLength);

#endif
