// Test-side writer of PuTTY private key files, versions 1 and 2, with every
// field under the test's control. Digests, MACs and AES come from OpenSSL.
#ifndef KEYFERRY_TESTS_KEYFILES_PPK_WRITER_H
#define KEYFERRY_TESTS_KEYFILES_PPK_WRITER_H

#include <string>

#include "tests/keyfiles/test_support.h"

struct PpkFields {
    int version = 2;
    std::string algorithm = "ssh-rsa";
    bool encrypted = false;
    std::string comment = "test key";
    Bytes publicBlob;
    Bytes privateBlob;  // plaintext; padded with zero bytes to 16 when encrypted
    std::string passphrase;
    bool hashMode = false;  // "Private-Hash" (version 1 only) instead of "Private-MAC"
    std::string lineEnd = "\n";
    int lineWidth = 64;     // Base64 characters per line
    bool uppercaseMac = false;
};

// The file's text.
std::string WritePpk(const PpkFields& fields);

// The fields of a plain (unencrypted) PPK file, read by the test's own
// simple parser: what WritePpk needs to rewrite the key in another form.
PpkFields ParsePlainPpk(const std::string& text);

#endif
