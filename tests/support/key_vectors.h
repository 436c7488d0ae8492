// Keys with OpenSSL-computed expectations (key_vectors.inc, written by
// tests/fixtures/keys/make_key_vectors.py). Numbers and bytes are hex text.
#ifndef KEYFERRY_TESTS_SUPPORT_KEY_VECTORS_H
#define KEYFERRY_TESTS_SUPPORT_KEY_VECTORS_H

struct SignedMessage {
    const char* message;    // hex
    const char* signature;  // hex, modulus length, as OpenSSL writes it
};

struct RsaVector {
    const char* n;
    const char* e;
    const char* d;
    const char* p;
    const char* q;
    const char* iqmp;
    SignedMessage signatures[4];  // the last has a leading zero byte
    const char* challenge;
    const char* session;
    const char* response;
    const char* fingerprint;
    const char* ssh1Fingerprint;
};

struct DsaVector {
    const char* p;
    const char* q;
    const char* g;
    const char* y;
    const char* x;
    const char* message;
    const char* r;  // 20 bytes
    const char* s;
    const char* fingerprint;
};

// Internal linkage (const): each including file gets its own copy.
#include "tests/support/key_vectors.inc"

#endif
