// The stand-in host's database file: 8-bit text, an optional "master=" line
// (the master password; empty when absent) before the entries, then
// "[entry]" sections in order, each with optional "title=", "password=",
// "attachment=" (the attachment's name) and "file=" (the attachment's
// content: a path relative to the database file; no file, an empty
// attachment).
#ifndef KEYFERRY_HOST_DATABASE_FILE_H
#define KEYFERRY_HOST_DATABASE_FILE_H

#include <string>
#include <vector>

struct DatabaseRecord {
    std::string title;
    bool hasPassword = false;  // a "password=" line, even an empty one
    std::string password;
    std::string attachmentName;
    std::vector<unsigned char> attachment;
};

struct DatabaseFile {
    std::string master;
    std::vector<DatabaseRecord> records;
};

// Reads the database at path, and the attachment files it names. False
// (error text in *error, *database unchanged) on an unreadable file, an
// unknown line, a line outside an entry other than "master=", or an
// attachment file that cannot be read.
bool LoadDatabaseFile(const std::string& path, DatabaseFile* database, std::string* error);

// Overwrites the master password and the entry passwords of database with
// zeros, once they have been handed on (SetMasterPassword, the entry table).
void WipeDatabasePasswords(DatabaseFile* database);

#endif
