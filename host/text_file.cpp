#include "host/text_file.h"

#include "framework/win/win32.h"
#include "framework/win/win_handle.h"

// Straight into the result with ReadFile: no stream buffer or chunk keeps a
// copy of the content (the database file holds entry passwords).
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* content) {
    FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 || size.QuadPart > 0x40000000) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
            SecureZeroMemory(bytes.data(), bytes.size());
            return false;
        }
        if (got == 0) break;  // shorter than it said: what is there
        done += got;
    }
    bytes.resize(done);
    content->swap(bytes);
    return true;
}

std::vector<std::string> SplitTextLines(const std::string& text) {
    std::vector<std::string> lines;
    ForEachTextLine(text.data(), text.size(), [&lines](const char* line, size_t length) {
        lines.emplace_back(line, length);
        return true;
    });
    return lines;
}
