/*
 * Holds key=value pairs in a vector and mirrors them to one text file. Load records the path and
 * fills the vector, so it has to come before Set, which saves to that path. Put keeps keys unique,
 * so the first match a lookup finds is the only one.
 */
#include "host/config_store.h"

#include <cstdio>

#include "host/text_file.h"

namespace {
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Sets key in values: a key already there keeps its place, a new one goes last.
void Put(std::vector<std::pair<std::string, std::string>>* values, const std::string& key, const std::string& value) {
    bool replaced = false;
    for (auto& entry : *values) {
        if (entry.first == key) {
            entry.second = value;
            replaced = true;
        }
    }
    if (!replaced) values->emplace_back(key, value);
}
}  // namespace

bool ConfigStore::Load(const std::string& path, std::string* error) {
    m_path = path;
    m_values.clear();
    FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) return true;  // no file yet: nothing stored
    std::fclose(probe);
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes)) {
        *error = "cannot read " + path;
        return false;
    }
    int lineNumber = 0;
    for (const std::string& line : SplitTextLines(std::string(bytes.begin(), bytes.end()))) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        // The first "=" splits the line, so a value may hold more: "a=b=c" gives key "a" and value
        // "b=c". Spaces are kept.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = path + ":" + std::to_string(lineNumber) + ": expected key=value";
            m_values.clear();
            return false;
        }
        // For a repeated key the last value wins: a=1, b=2, a=3 loads as a=3, b=2.
        Put(&m_values, line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

bool ConfigStore::Get(const std::string& key, std::string* value) const {
    for (const auto& entry : m_values) {
        if (entry.first == key) {
            *value = entry.second;
            return true;
        }
    }
    return false;
}

bool ConfigStore::Set(const std::string& key, const std::string& value) {
    if (key.empty() || key.find('=') != std::string::npos || HasLineBreak(key) || HasLineBreak(value)) return false;
    // The change is made on a copy, so m_values still holds the old pairs if Save fails.
    auto values = m_values;
    Put(&values, key, value);
    if (!Save(values)) return false;
    m_values.swap(values);
    return true;
}

bool ConfigStore::Save(const std::vector<std::pair<std::string, std::string>>& values) const {
    std::string text;
    for (const auto& entry : values) text += entry.first + "=" + entry.second + "\n";
    FILE* f = std::fopen(m_path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write. It flushes buffered data, so
    // its failure counts as a failed write.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}
