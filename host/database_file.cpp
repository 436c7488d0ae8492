#include "host/database_file.h"

#include <cstring>

#include "host/text_file.h"
#include "framework/base/memory.h"
#include "framework/win/win32.h"

namespace {
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

bool IsEntryLine(const char* line, size_t length) { return length == 7 && std::memcmp(line, "[entry]", 7) == 0; }

// One line of the file: empty or a comment, "[entry]" (a new record), or
// key=value for the master password (before the first entry) or for the
// current record. False, with *error naming the line, for anything else.
bool ReadDatabaseLine(const std::string& path, int lineNumber, const char* line, size_t length,
                      DatabaseFile* result, DatabaseRecord** current, std::string* error) {
    if (length == 0 || line[0] == '#') return true;
    if (IsEntryLine(line, length)) {
        result->records.emplace_back();
        *current = &result->records.back();
        return true;
    }
    std::string where = path + ":" + std::to_string(lineNumber) + ": ";
    const char* eq = static_cast<const char*>(std::memchr(line, '=', length));
    if (!eq) {
        *error = where + "expected [entry] or key=value";
        return false;
    }
    std::string key(line, eq);
    const char* value = eq + 1;
    size_t valueLength = length - static_cast<size_t>(value - line);
    if (!*current) {
        if (key != "master") {
            *error = where + "only master= may come before the first [entry]";
            return false;
        }
        WipeMemory(&result->master[0], result->master.size());  // a repeated line
        result->master.assign(value, valueLength);
        return true;
    }
    DatabaseRecord& record = **current;
    if (key == "title") {
        record.title.assign(value, valueLength);
    } else if (key == "password") {
        record.hasPassword = true;
        WipeMemory(&record.password[0], record.password.size());  // a repeated line
        record.password.assign(value, valueLength);
    } else if (key == "attachment") {
        record.attachmentName.assign(value, valueLength);
    } else if (key == "file") {
        std::string name(value, valueLength);
        std::string file = IsAbsolute(name) ? name : DirectoryOf(path) + name;
        if (!ReadWholeFile(file, &record.attachment)) {
            *error = where + "cannot read attachment " + file;
            return false;
        }
    } else {
        *error = where + "unknown key " + key;
        return false;
    }
    return true;
}

}  // namespace

// The file's bytes are parsed where they lie and wiped afterwards; each
// password is copied once, into its record, whose storage never moves (the
// records are reserved up front). Handing the result over moves the
// records' storage; a master password short enough to lie inside the
// string object itself is copied by the move, so the bytes left in the
// moved-from object are overwritten.
bool LoadDatabaseFile(const std::string& path, DatabaseFile* database, std::string* error) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes)) {
        *error = "cannot read " + path;
        return false;
    }
    const char* text = reinterpret_cast<const char*>(bytes.data());
    size_t entries = 0;
    ForEachTextLine(text, bytes.size(), [&entries](const char* line, size_t length) {
        if (IsEntryLine(line, length)) ++entries;
        return true;
    });
    DatabaseFile result;
    result.records.reserve(entries);
    DatabaseRecord* current = nullptr;
    int lineNumber = 0;
    bool ok = ForEachTextLine(text, bytes.size(), [&](const char* line, size_t length) {
        return ReadDatabaseLine(path, ++lineNumber, line, length, &result, &current, error);
    });
    WipeMemory(bytes.data(), bytes.size());
    if (!ok) {
        WipeDatabasePasswords(&result);
        return false;
    }
    WipeDatabasePasswords(database);  // the record it replaces
    *database = std::move(result);
    result.master.resize(result.master.capacity());  // zero fill over whatever the move left
    WipeMemory(&result.master[0], result.master.size());
    return true;
}

void WipeDatabasePasswords(DatabaseFile* database) {
    WipeMemory(&database->master[0], database->master.size());
    for (DatabaseRecord& record : database->records) WipeMemory(&record.password[0], record.password.size());
}
