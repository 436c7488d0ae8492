// A stand-in key algorithm for the agent tests, with a simple format:
//   public blob:  string name, string payload
//   agent fields: string payload (an empty payload is a rejected key)
//   signature:    string "fake-sig", string data, string payload
// A key whose payload is "unsignable" cannot sign; the "ssh-rsa" table
// records the digest choice it is asked to sign with, the "ssh-dss" one
// ignores it.
// Two tables, named "ssh-rsa" and "ssh-dss", and a registry list holding both.
#ifndef KEYFERRY_TESTS_AGENT_FAKE_KEY_ALGORITHM_H
#define KEYFERRY_TESTS_AGENT_FAKE_KEY_ALGORITHM_H

#include <string>
#include <vector>

#include "agent/key_types.h"
#include "tests/support/wire_bytes.h"

extern const KeyAlgorithm kFakeRsa;
extern const KeyAlgorithm kFakeDss;
extern const KeyAlgorithm* const kFakeAlgorithmList[];  // {&kFakeRsa, &kFakeDss, null}

// The digest the "ssh-rsa" stand-in was last asked to sign with, and how
// often it was asked.
SignatureHash LastSignHash();
int FakeRsaSignCalls();

// Live fake key data records (made minus freed), for leak and release checks.
int LiveFakeKeys();

Bytes FakePublicBlob(const std::string& name, const std::string& payload);
Bytes FakeSignature(const Bytes& data, const std::string& payload);

// A new UserKey (allocated as the agent allocates, so DestroyUserKey can
// release it). comment may contain zero bytes; a terminator is appended.
UserKey* MakeFakeKey(const KeyAlgorithm* algorithm, const std::string& payload, const std::string& comment);

#endif
