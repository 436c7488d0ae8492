#include "host/entry_table.h"

#include <cstring>

#include "framework/base/memory.h"
#include "framework/win/win32.h"

// RtlGenRandom, exported by ADVAPI32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// The vectors must not be resized once the record points into them; entry itself is borrowed from
// m_entries.
struct EntryTable::Storage {
    HostEntry* entry;
    std::vector<char> title;
    std::vector<char> password;  // terminator included; empty when the entry has none
    uint32_t passwordLength = 0;
    std::vector<char> attachmentName;
    std::vector<unsigned char> attachment;
    uint32_t index;
    bool sealed = false;
};

namespace {
// One allocation of the final size, so a password is never left behind in a
// buffer that a reallocation abandoned.
std::vector<char> Text(const std::string& s) {
    std::vector<char> text(s.size() + 1, 0);
    std::memcpy(text.data(), s.data(), s.size());
    return text;
}

uint64_t SplitMix(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

EntryTable::EntryTable(const std::vector<DatabaseRecord>& records) {
    if (!SystemFunction036(m_key, sizeof m_key)) {
        // No system randomness: still masked, with a key from the clock and the process.
        uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
        // Four words of 8 bytes fill the 32-byte key; a size that is no multiple of 8 would make
        // the last copy run past it.
        for (size_t i = 0; i < sizeof m_key; i += 8) {
            uint64_t v = SplitMix(&seed);
            std::memcpy(m_key + i, &v, 8);
        }
    }
    uint32_t index = 0;
    for (const DatabaseRecord& record : records) {
        auto entry = std::make_unique<HostEntry>();
        std::memset(entry.get(), 0, sizeof(HostEntry));
        auto storage = std::make_unique<Storage>();
        storage->entry = entry.get();
        storage->index = index++;
        storage->title = Text(record.title);
        storage->attachmentName = Text(record.attachmentName);
        storage->attachment = record.attachment;
        entry->title = storage->title.data();
        entry->attachmentName = storage->attachmentName.data();
        entry->attachmentData = storage->attachment.empty() ? nullptr : storage->attachment.data();
        entry->attachmentSize = static_cast<uint32_t>(storage->attachment.size());
        // Without a password the pointer stays null and the length 0 from the memset, and Mask
        // then has nothing to do.
        if (record.hasPassword) {
            storage->password = Text(record.password);
            storage->passwordLength = static_cast<uint32_t>(record.password.size());
            entry->password = storage->password.data();
            entry->passwordLength = storage->passwordLength;
        }
        Mask(*storage);
        storage->sealed = true;
        m_entries.push_back(std::move(entry));
        m_storage.push_back(std::move(storage));
    }
}

EntryTable::~EntryTable() {
    for (auto& storage : m_storage) std::fill(storage->password.begin(), storage->password.end(), 0);
    WipeMemory(m_key, sizeof m_key);
}

HostEntry* EntryTable::At(int index) {
    if (index < 0 || index >= Count()) return nullptr;
    return m_entries[static_cast<size_t>(index)].get();
}

EntryTable::Storage* EntryTable::Find(const HostEntry* entry) {
    for (auto& storage : m_storage)
        if (storage->entry == entry) return storage.get();
    return nullptr;
}

// False also for a record that is not in this table.
bool EntryTable::IsSealed(const HostEntry* entry) const {
    for (const auto& storage : m_storage)
        if (storage->entry == entry) return storage->sealed;
    return false;
}

// XOR with a stream from the key and the entry's index; the terminator stays.
void EntryTable::Mask(Storage& storage) {
    uint64_t state;
    // The state is rebuilt from the key and the index on each call, so a second pass yields the
    // same stream and restores the bytes.
    std::memcpy(&state, m_key, 8);
    state ^= storage.index;
    uint64_t mix;
    std::memcpy(&mix, m_key + 8, 8);
    state ^= mix;
    // A 10-byte password takes two words: the first covers bytes 0 to 7, the second bytes 8 and 9,
    // low byte first.
    for (uint32_t i = 0; i < storage.passwordLength; i += 8) {
        uint64_t word = SplitMix(&state);
        for (uint32_t j = 0; j < 8 && i + j < storage.passwordLength; ++j)
            storage.password[i + j] = static_cast<char>(storage.password[i + j] ^ static_cast<char>(word >> (8 * j)));
    }
}

void EntryTable::Seal(HostEntry* entry) {
    Storage* storage = Find(entry);
    // Masking a sealed password again would bring the clear text back.
    if (!storage || storage->sealed) return;
    Mask(*storage);
    storage->sealed = true;
}

void EntryTable::Unseal(HostEntry* entry) {
    Storage* storage = Find(entry);
    if (!storage || !storage->sealed) return;
    Mask(*storage);
    storage->sealed = false;
}
