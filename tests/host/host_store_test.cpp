// The stand-in host's configuration store, database file and sealed entries.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/config_store.h"
#include "host/database_file.h"
#include "host/text_file.h"
#include "host/entry_table.h"
#include "host/host_app.h"

namespace {

// The names are fixed, so files from an earlier run may still be there; tests remove or overwrite
// what they depend on.
std::string TempPath(const std::string& name) {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "kf_host_test_" + name;
}

// Binary mode keeps line endings exactly as given, which the tests with \r\n rely on. The function
// returns void because ASSERT_NE needs that, and a failed assertion leaves only this helper.
void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The marker text tells a file that could not be read from an empty one, which would give an empty
// string.
std::string ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes)) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
}

TEST(ConfigStore, MissingFileIsEmptyAndFirstWriteCreatesIt) {
    std::string path = TempPath("config_new.txt");
    std::remove(path.c_str());
    ConfigStore store;
    std::string error, value;
    // A missing file counts as an empty store, not an error, and loading alone does not create it.
    ASSERT_TRUE(store.Load(path, &error));
    EXPECT_FALSE(store.Get("Keyferry_SockPath", &value));
    EXPECT_EQ(ReadFile(path), "<missing>");
    // Set writes the file at once; there is no separate save step.
    ASSERT_TRUE(store.Set("Keyferry_SockPath", "C:\\a b\\sock"));
    EXPECT_EQ(ReadFile(path), "Keyferry_SockPath=C:\\a b\\sock\n");
    ASSERT_TRUE(store.Set("Keyferry_BalloonReq", "0"));
    // Setting an existing key replaces its value in place, so it stays ahead of
    // Keyferry_BalloonReq. The value may itself contain '='.
    ASSERT_TRUE(store.Set("Keyferry_SockPath", "x=y"));
    EXPECT_EQ(ReadFile(path), "Keyferry_SockPath=x=y\nKeyferry_BalloonReq=0\n");
    std::remove(path.c_str());
}

TEST(ConfigStore, LoadsLinesAndKeepsOrder) {
    std::string path = TempPath("config_load.txt");
    // Mixes both line endings with a comment, a blank line, an empty value and a repeated key.
    WriteFile(path, "# comment\r\nb=2\r\n\r\na=\r\nb=3\n");
    ConfigStore store;
    std::string error, value;
    ASSERT_TRUE(store.Load(path, &error)) << error;
    ASSERT_TRUE(store.Get("a", &value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(store.Get("b", &value));
    EXPECT_EQ(value, "3");
    // This write rewrites the whole file from the store: b keeps its first position with its last
    // value 3, while the comment, the blank line and the \r characters are gone.
    ASSERT_TRUE(store.Set("c", "4"));
    EXPECT_EQ(ReadFile(path), "b=3\na=\nc=4\n");
    std::remove(path.c_str());
}

TEST(ConfigStore, RefusesWhatTheFormatCannotHoldAndStaysUnchanged) {
    std::string path = TempPath("config_refuse.txt");
    WriteFile(path, "k=v\n");
    ConfigStore store;
    std::string error, value;
    ASSERT_TRUE(store.Load(path, &error));
    // Each pair would read back as something else. For example, key a=b with value v gives the
    // line a=b=v, which splits at the first '=', and a line break in a value would start a new
    // line.
    const struct {
        const char* key;
        const char* value;
    } bad[] = {{"", "v"}, {"a=b", "v"}, {"a\nb", "v"}, {"k", "two\nlines"}, {"k", "cr\r"}};
    for (const auto& c : bad) {
        EXPECT_FALSE(store.Set(c.key, c.value)) << c.key;
        // A refused Set must change neither the value in memory nor the file, so both are checked
        // after each attempt.
        ASSERT_TRUE(store.Get("k", &value));
        EXPECT_EQ(value, "v");
        EXPECT_EQ(ReadFile(path), "k=v\n");
    }
    std::remove(path.c_str());
}

TEST(ConfigStore, RejectsLinesWithoutKey) {
    // In the last text a valid line comes before the broken one. The failed Load must not keep
    // a=1, so the lookup of a fails in each case.
    for (const char* text : {"novalue\n", "=v\n", "a=1\nbroken\n"}) {
        std::string path = TempPath("config_bad.txt");
        WriteFile(path, text);
        ConfigStore store;
        std::string error, value;
        EXPECT_FALSE(store.Load(path, &error)) << text;
        EXPECT_NE(error.find("expected key=value"), std::string::npos) << error;
        EXPECT_FALSE(store.Get("a", &value));
        std::remove(path.c_str());
    }
}

TEST(DatabaseFile, ReadsEntriesInOrderWithAttachments) {
    std::string dir = TempPath("db_dir");
    // The result is ignored because a folder left by an earlier run serves as well.
    CreateDirectoryA(dir.c_str(), nullptr);
    // The explicit length of 9 (3 + 1 + 5) keeps the zero byte and what follows it; without it the
    // string would end after "key". The attachment must come back whole.
    WriteFile(dir + "\\id.ppk", std::string("key\0bytes", 9));
    WriteFile(dir + "\\database.txt",
              "master=top secret\n[entry]\ntitle=Server\npassword=pw\nattachment=id.ppk\nfile=id.ppk\n"
              "[entry]\ntitle=No password\nattachment=empty.ppk\n[entry]\npassword=\n");
    DatabaseFile db;
    std::string error;
    ASSERT_TRUE(LoadDatabaseFile(dir + "\\database.txt", &db, &error)) << error;
    EXPECT_EQ(db.master, "top secret");
    ASSERT_EQ(db.records.size(), 3u);
    EXPECT_EQ(db.records[0].title, "Server");
    EXPECT_TRUE(db.records[0].hasPassword);
    EXPECT_EQ(db.records[0].password, "pw");
    EXPECT_EQ(db.records[0].attachmentName, "id.ppk");
    EXPECT_EQ(std::string(db.records[0].attachment.begin(), db.records[0].attachment.end()),
              std::string("key\0bytes", 9));
    // An entry without a password line differs from one whose password line is empty: both have no
    // text, but only the latter sets hasPassword.
    EXPECT_FALSE(db.records[1].hasPassword);
    EXPECT_TRUE(db.records[1].attachment.empty());
    EXPECT_EQ(db.records[2].title, "");
    EXPECT_TRUE(db.records[2].hasPassword);
    EXPECT_EQ(db.records[2].password, "");
}

// A relative file= names a file beside the database file, wherever the
// host was started; an absolute one is taken as it is.
TEST(DatabaseFile, AttachmentPathsAreRelativeToTheDatabaseFolder) {
    std::string base = TempPath("db_rel");
    CreateDirectoryA(base.c_str(), nullptr);
    CreateDirectoryA((base + "\\db").c_str(), nullptr);
    CreateDirectoryA((base + "\\db\\keys").c_str(), nullptr);
    CreateDirectoryA((base + "\\keys").c_str(), nullptr);
    // Two files named keys\a.ppk exist, one beside the database and one under the folder made
    // current below. Their contents differ, so resolving against the wrong folder shows up as the
    // wrong text.
    WriteFile(base + "\\db\\keys\\a.ppk", "beside the database");
    WriteFile(base + "\\keys\\a.ppk", "the current folder's keys");
    WriteFile(base + "\\up.ppk", "one folder up");
    char before[MAX_PATH] = {};
    // The current folder belongs to the whole process, so it is saved here and put back at the
    // end.
    GetCurrentDirectoryA(sizeof before, before);
    ASSERT_TRUE(SetCurrentDirectoryA(base.c_str()));
    const struct {
        std::string file;
        const char* content;
    } cases[] = {
        {"keys\\a.ppk", "beside the database"},
        {"keys/a.ppk", "beside the database"},
        {"..\\up.ppk", "one folder up"},
        {"../keys/a.ppk", "the current folder's keys"},
        {base + "\\up.ppk", "one folder up"},
    };
    for (const auto& c : cases) {
        // Only file= changes between cases; attachment= gives the name and plays no part in
        // finding the content.
        WriteFile(base + "\\db\\database.txt", "[entry]\nattachment=a.ppk\nfile=" + c.file + "\n");
        DatabaseFile db;
        std::string error;
        ASSERT_TRUE(LoadDatabaseFile(base + "\\db\\database.txt", &db, &error)) << c.file << ": " << error;
        ASSERT_EQ(db.records.size(), 1u);
        EXPECT_EQ(std::string(db.records[0].attachment.begin(), db.records[0].attachment.end()), c.content) << c.file;
    }
    SetCurrentDirectoryA(before);
}

TEST(DatabaseFile, ReportsBadFilesAndLeavesTheResultAlone) {
    std::string dir = TempPath("db_bad");
    CreateDirectoryA(dir.c_str(), nullptr);
    // In order: an entry key before the first [entry], an unknown key, a line without '=', and an
    // attachment file that does not exist.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"title=outside\n", "only master="},
        {"[entry]\ncolour=blue\n", "unknown key colour"},
        {"[entry]\njust text\n", "expected [entry]"},
        {"[entry]\nfile=missing.ppk\n", "cannot read attachment"},
    };
    for (const auto& c : cases) {
        WriteFile(dir + "\\database.txt", c.text);
        DatabaseFile db;
        // A preset value shows whether a failed load has touched the caller's result.
        db.master = "unchanged";
        std::string error;
        EXPECT_FALSE(LoadDatabaseFile(dir + "\\database.txt", &db, &error)) << c.text;
        // Looks for a fragment, so the message may say more around it.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(db.master, "unchanged");
    }
    DatabaseFile db;
    std::string error;
    // Unlike the configuration store, a missing database file is an error.
    EXPECT_FALSE(LoadDatabaseFile(dir + "\\nothing.txt", &db, &error));
}

TEST(EntryTable, RecordsAtTheirOffsetsWithPasswordsSealed) {
    // One record with a password and attachment, one with neither, and one whose password is
    // present but empty.
    std::vector<DatabaseRecord> records(3);
    records[0].title = "Server";
    records[0].hasPassword = true;
    records[0].password = "correct horse battery staple";
    records[0].attachmentName = "id.ppk";
    records[0].attachment = {1, 2, 3};
    records[1].title = "Empty";
    records[2].hasPassword = true;  // empty password
    EntryTable table(records);
    ASSERT_EQ(table.Count(), 3);
    // The indexes just outside 0 to 2 on either side give null.
    EXPECT_EQ(table.At(-1), nullptr);
    EXPECT_EQ(table.At(3), nullptr);

    HostEntry* e = table.At(0);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(e);
    // Reads a pointer from a raw byte offset, so the test checks the binary layout itself and not
    // the struct's field names. The copy through memcpy avoids aliasing and alignment problems.
    auto pointerAt = [raw](size_t offset) {
        const void* p;
        std::memcpy(&p, raw + offset, sizeof p);
        return p;
    };
    EXPECT_STREQ(static_cast<const char*>(pointerAt(24)), "Server");
    // Offsets 76, 80 and 84 hold the name pointer, the data pointer and the size. They lie four
    // bytes apart, so this layout requires 32-bit pointers.
    EXPECT_STREQ(static_cast<const char*>(pointerAt(76)), "id.ppk");
    EXPECT_EQ(std::memcmp(pointerAt(80), "\1\2\3", 3), 0);
    uint32_t size;
    std::memcpy(&size, raw + 84, 4);
    EXPECT_EQ(size, 3u);

    // Sealed: the clear text is nowhere in the password buffer.
    const char* password = static_cast<const char*>(pointerAt(40));
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(table.IsSealed(e));
    // Compares the 28 characters of the password with memcmp, because sealed bytes need not form a
    // readable string.
    EXPECT_NE(std::memcmp(password, "correct horse battery staple", 28), 0);
    table.Unseal(e);
    EXPECT_FALSE(table.IsSealed(e));
    EXPECT_STREQ(e->password, "correct horse battery staple");
    // Unsealing must not work as a toggle: a second call on clear text would otherwise scramble
    // it.
    table.Unseal(e);  // repeating changes nothing
    EXPECT_STREQ(e->password, "correct horse battery staple");
    table.Seal(e);
    EXPECT_NE(std::memcmp(password, "correct horse battery staple", 28), 0);
    // Sealing twice must not stack, so the single Unseal that follows has to bring the text back.
    table.Seal(e);
    table.Unseal(e);
    EXPECT_STREQ(e->password, "correct horse battery staple");
    table.Seal(e);

    // No password is a null pointer, while a present but empty one, as in record 2, unseals to an
    // empty string.
    EXPECT_EQ(table.At(1)->password, nullptr);  // no password line
    EXPECT_EQ(table.At(1)->attachmentSize, 0u);
    EXPECT_EQ(table.At(1)->attachmentData, nullptr);
    table.Unseal(table.At(2));
    EXPECT_STREQ(table.At(2)->password, "");

    HostEntry foreign = {};
    table.Seal(&foreign);  // not ours: ignored
    table.Unseal(&foreign);
}

// How often secret occurs in the process's own writable memory (heaps,
// stacks, static data), not counting the program image, where the test's
// literals live. Only its part after the first 16 bytes is looked for: a
// freed heap block keeps its content except for the allocator's own words at
// its start.
int CountInWritableMemory(const char* secret) {
    // For a 33-character secret the search skips 16 and looks for the last 17; a 10-character one
    // is searched for whole. The needle points into the secret itself, so searching makes no
    // further copy that would be counted.
    size_t skip = std::strlen(secret) > 24 ? 16 : 0;
    const char* needle = secret + skip;
    size_t n = std::strlen(needle);
    int count = 0;
    MEMORY_BASIC_INFORMATION info;
    // Goes from region to region, each step starting where the last region ends. VirtualQuery
    // returns something other than the structure's size once the address is past what it can
    // describe, which ends the loop.
    for (uintptr_t address = 0x10000; VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info;
         address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
        // An empty region would repeat the same address forever, and a sum that wraps round would
        // start again from low memory.
        if (info.RegionSize == 0 || reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize < address) break;
        // Uncommitted pages cannot be read, and image pages hold the test's own literals, which
        // would be counted as leaks.
        if (info.State != MEM_COMMIT || info.Type == MEM_IMAGE) continue;
        // Touching a guard or no-access page raises an exception, so those are passed over before
        // any byte is read. Of the rest, only read-write and copy-on-write regions are searched.
        if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !(info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)))
            continue;
        const char* base = static_cast<const char*>(info.BaseAddress);
        // The bound keeps memcmp inside the region, so a match that spans two regions is not
        // counted. Testing the first byte beforehand saves most of the calls.
        for (size_t i = 0; i + n <= info.RegionSize; ++i)
            if (base[i] == needle[0] && std::memcmp(base + i, needle, n) == 0) ++count;
    }
    return count;
}

// The database file written straight from the literals, without a copy in
// this process's memory.
void WriteDatabaseWithPasswords(const std::string& path, const char* const* pieces, size_t count) {
    // Uses the Win32 calls directly because the stdio helper above takes a std::string and may
    // buffer, either of which could leave the password in writable memory and spoil the count.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (size_t i = 0; i < count; ++i) {
        DWORD written = 0;
        ::WriteFile(file, pieces[i], static_cast<DWORD>(std::strlen(pieces[i])), &written, nullptr);
    }
    CloseHandle(file);
}

// Entry passwords exist in the clear only between Unseal and Seal, and the
// master password not at all: reading the database leaves no copy of them
// behind.
TEST(EntryTable, NoClearPasswordLeftAfterLoading) {
    // These constants sit in the program image, which the search leaves out, so a match found
    // later is a real copy.
    static const char kMaster[] = "Qx7the-master-password-Zk41Wq-end";
    static const char kShort[] = "Qx7shortpw";  // held inside the string object
    static const char kLong[] = "Qx7a-much-longer-entry-password-Jp93Rv-end";
    // This makes seven entries. If the record list grows while loading, earlier records move, and
    // password text left behind in the old blocks would be found.
    const char* const pieces[] = {"master=", kMaster, "\n", "[entry]\ntitle=One\npassword=", kShort, "\nattachment=a.ppk\n",
                                  "[entry]\ntitle=Two\npassword=", kLong, "\n",
                                  "[entry]\ntitle=Three\n[entry]\n[entry]\n[entry]\n[entry]\n"};
    std::string path = TempPath("db_secret.txt");
    WriteDatabaseWithPasswords(path, pieces, sizeof pieces / sizeof pieces[0]);
    // Declared outside the block because the table is still needed after db and its strings have
    // been destroyed.
    std::unique_ptr<EntryTable> table;
    {
        DatabaseFile db;
        std::string error;
        ASSERT_TRUE(LoadDatabaseFile(path, &db, &error)) << error;
        // The order matters: the master password and the entry table are taken from db first, and
        // only then are its passwords wiped. Wiping earlier would leave nothing to take over.
        SetMasterPassword(db.master);
        table.reset(new EntryTable(db.records));
        WipeDatabasePasswords(&db);
    }
    std::remove(path.c_str());
    // The search runs first; the comparison after it then shows that the host can still recognise
    // the master password without holding it in the clear.
    EXPECT_EQ(CountInWritableMemory(kMaster), 0);
    EXPECT_TRUE(IsMasterPassword(kMaster));
    // One character short: a mere prefix must not be accepted.
    EXPECT_FALSE(IsMasterPassword("Qx7the-master-password-Zk41Wq-en"));
    EXPECT_FALSE(IsMasterPassword(""));
    SetMasterPassword("");
    EXPECT_TRUE(IsMasterPassword(""));
    EXPECT_EQ(CountInWritableMemory(kShort), 0);
    EXPECT_EQ(CountInWritableMemory(kLong), 0);
    // The search does find a password that is there.
    table->Unseal(table->At(1));
    // Without this check, the zero counts above could also come from a search that finds nothing
    // at all. Exactly one match means the entry's own buffer is the only clear copy, and sealing
    // removes it again.
    EXPECT_EQ(CountInWritableMemory(kLong), 1);
    table->Seal(table->At(1));
    EXPECT_EQ(CountInWritableMemory(kLong), 0);
}

}  // namespace
