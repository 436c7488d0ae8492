// The stand-in host's configuration store: "key=value" lines in one file,
// rewritten on every write. Keys keep the order in which they first
// appeared.
#ifndef KEYFERRY_HOST_CONFIG_STORE_H
#define KEYFERRY_HOST_CONFIG_STORE_H

#include <string>
#include <utility>
#include <vector>

class ConfigStore {
public:
    // Reads path; a missing file is an empty store. False (error text in
    // *error) when the file exists but cannot be read or holds a line
    // without "=". Lines that are empty or start with '#' are skipped.
    bool Load(const std::string& path, std::string* error);

    // The value of key, or false when the key is absent.
    bool Get(const std::string& key, std::string* value) const;
    // Sets key and rewrites the file. False when key or value cannot be
    // stored in the format (a key with "=", a line break in either, an empty
    // key) or the file cannot be written; the store is unchanged then.
    bool Set(const std::string& key, const std::string& value);

    const std::string& Path() const { return m_path; }

private:
    bool Save(const std::vector<std::pair<std::string, std::string>>& values) const;

    std::string m_path;
    std::vector<std::pair<std::string, std::string>> m_values;
};

#endif
