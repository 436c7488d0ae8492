// The host's entries as HostEntry records, with their passwords sealed: a
// sealed password buffer holds the password masked with a key stream of
// this process, so the clear text exists only between Unseal and Seal.
#ifndef KEYFERRY_HOST_ENTRY_TABLE_H
#define KEYFERRY_HOST_ENTRY_TABLE_H

#include <memory>
#include <string>
#include <vector>

#include "host/database_file.h"
#include "plugin/host_api.h"

class EntryTable {
public:
    // Takes the records; every password starts sealed.
    explicit EntryTable(const std::vector<DatabaseRecord>& records);
    ~EntryTable();
    EntryTable(const EntryTable&) = delete;
    EntryTable& operator=(const EntryTable&) = delete;

    int Count() const { return static_cast<int>(m_entries.size()); }
    // The record at index, or null outside 0 .. Count()-1. Records stay at
    // their addresses for the table's lifetime.
    HostEntry* At(int index);
    // Masks / unmasks the password of entry (one of ours; others are
    // ignored). Repeating either is harmless.
    void Seal(HostEntry* entry);
    void Unseal(HostEntry* entry);
    bool IsSealed(const HostEntry* entry) const;

private:
    struct Storage;
    Storage* Find(const HostEntry* entry);
    void Mask(Storage& storage);

    std::vector<std::unique_ptr<HostEntry>> m_entries;
    std::vector<std::unique_ptr<Storage>> m_storage;
    unsigned char m_key[32];
};

#endif
