// Reading the host's small text files (configuration store, database file).
#ifndef KEYFERRY_HOST_TEXT_FILE_H
#define KEYFERRY_HOST_TEXT_FILE_H

#include <cstddef>
#include <string>
#include <vector>

// The whole file; false (content untouched) when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* content);

// The lines of text, split at LF, each without its line end (a CR before the
// LF is dropped too). A final line without LF counts; a text ending in LF has
// no empty line after it.
std::vector<std::string> SplitTextLines(const std::string& text);

// The same lines in place: visit(line, length) for each, in order, pointing
// into text (no copy is made); stops early when visit returns false.
// Returns false when it was stopped.
template <typename Visit>
bool ForEachTextLine(const char* text, size_t size, Visit visit) {
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && text[end] != '\n') ++end;
        size_t length = end - start;
        if (length > 0 && text[start + length - 1] == '\r') --length;
        if (!visit(text + start, length)) return false;
        start = end + 1;
    }
    return true;
}

#endif
