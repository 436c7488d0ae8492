// Shared by the RSA tests: OpenSSL keys generated once per program, and
// their SSH encodings written without the code under test.
#ifndef KEYFERRY_TESTS_SUPPORT_RSA_TEST_SUPPORT_H
#define KEYFERRY_TESTS_SUPPORT_RSA_TEST_SUPPORT_H

#include "tests/support/openssl_oracle.h"
#include "pubkey/rsa.h"

// The index-th OpenSSL key of that size, generated on first use, with p > q
// (iqmp recomputed when OpenSSL's order was the other one).
const OsslRsa& CachedRsa(int bits, int index = 0);

// "ssh-rsa" public blob: string name, mpint e, mpint n.
Bytes RsaPublicBlob(const OsslRsa& key);
// mpints d, p, q, iqmp.
Bytes RsaPrivateBlob(const OsslRsa& key);
// mpints n, e, d, iqmp, p, q (the agent add-key message's fields).
Bytes RsaAgentFields(const OsslRsa& key);

// A new RsaKey holding the key's numbers directly (no check run).
RsaKey* RsaKeyFromOssl(const OsslRsa& key);

// ceil(bits/4) lowercase digits, at least one.
std::string HexOf(const BIGNUM* x);

#endif
