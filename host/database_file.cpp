#include "database_file.h"

#include <cstdio>

#include "text_file.h"

namespace {
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}
}  // namespace

bool LoadDatabaseFile(const std::string& path, DatabaseFile* database, std::string* error) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes)) {
        *error = "cannot read " + path;
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    DatabaseFile result;
    DatabaseRecord* current = nullptr;
    int lineNumber = 0;
    for (const std::string& line : SplitTextLines(text)) {
        ++lineNumber;
        std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        if (line.empty() || line[0] == '#') continue;
        if (line == "[entry]") {
            result.records.emplace_back();
            current = &result.records.back();
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = where + "expected [entry] or key=value";
            return false;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (!current) {
            if (key != "master") {
                *error = where + "only master= may come before the first [entry]";
                return false;
            }
            result.master = value;
        } else if (key == "title") {
            current->title = value;
        } else if (key == "password") {
            current->hasPassword = true;
            current->password = value;
        } else if (key == "attachment") {
            current->attachmentName = value;
        } else if (key == "file") {
            std::string file = IsAbsolute(value) ? value : DirectoryOf(path) + value;
            if (!ReadWholeFile(file, &current->attachment)) {
                *error = where + "cannot read attachment " + file;
                return false;
            }
        } else {
            *error = where + "unknown key " + key;
            return false;
        }
    }
    *database = std::move(result);
    return true;
}
