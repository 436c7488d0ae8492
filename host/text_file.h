// Reading the host's small text files (configuration store, database file).
#ifndef KEYFERRY_HOST_TEXT_FILE_H
#define KEYFERRY_HOST_TEXT_FILE_H

#include <string>
#include <vector>

// The whole file; false (content untouched) when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* content);

// The lines of text, split at LF, each without its line end (a CR before the
// LF is dropped too). A final line without LF counts; a text ending in LF has
// no empty line after it.
std::vector<std::string> SplitTextLines(const std::string& text);

#endif
