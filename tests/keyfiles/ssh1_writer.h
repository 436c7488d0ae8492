// Test-side writer of SSH-1 private key files (format 1.1), every field
// under the test's control. Triple DES and MD5 come from OpenSSL.
#ifndef KEYFERRY_TESTS_KEYFILES_SSH1_WRITER_H
#define KEYFERRY_TESTS_KEYFILES_SSH1_WRITER_H

#include <string>

#include "tests/keyfiles/test_support.h"

struct Ssh1Fields {
    uint32_t bits = 0;  // 0: the modulus's bit length
    Bytes modulus, exponent, privateExponent, iqmp, q, p;  // big-endian magnitudes
    std::string comment = "ssh1 test key";
    unsigned char cipher = 0;   // 0 or 3 (3 encrypts with passphrase)
    unsigned char zeroByte = 0; // the byte after the identification string
    unsigned char reserved[4] = {0, 0, 0, 0};
    std::string passphrase;
    unsigned char check[4] = {0x5a, 0xc3, 0x5a, 0xc3};
    bool padToEight = true;  // fill the private section up to a multiple of 8
};

Bytes WriteSsh1(const Ssh1Fields& fields);

// The numbers of a puttygen text dump (".txt" fixture).
Ssh1Fields Ssh1FieldsFromDump(const std::string& dump);

// uint16 bit count and the magnitude bytes.
Bytes Ssh1Integer(const Bytes& magnitude);
// uint32 bit length of n, exponent, modulus: the public form of an SSH-1 key.
Bytes Ssh1PublicForm(const Bytes& modulus, const Bytes& exponent);

#endif
