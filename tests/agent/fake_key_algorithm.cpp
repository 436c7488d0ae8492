/*
 * Implements two key algorithms whose keys are a name and a payload, so that a test can build the
 * expected blob or signature itself with FakePublicBlob and FakeSignature. Key data is made by
 * NewFakeKey, reached from a table's field reader or from MakeFakeKey, and ends in FreeFakeKey;
 * both keep one shared count of live records. The two tables share these functions and differ in
 * name, field reader and sign function.
 */
#include "tests/agent/fake_key_algorithm.h"

#include <cstring>

#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"

namespace {

struct FakeKey {
    std::string name;
    std::string payload;
};

// A plain int without a lock: fake keys may be made and freed by one thread at a time.
int g_liveFakeKeys = 0;

// The block comes from AllocArray and passes to the caller, who releases it with FreeMemory.
unsigned char* ToBlock(const Bytes& bytes, int* length) {
    unsigned char* block = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(bytes.size()), 1));
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *length = static_cast<int>(bytes.size());
    return block;
}

void FreeFakeKey(void* key) {
    --g_liveFakeKeys;
    delete static_cast<FakeKey*>(key);
}

unsigned char* FakeBlob(void* key, int* length) {
    const FakeKey* k = static_cast<const FakeKey*>(key);
    return ToBlock(FakePublicBlob(k->name, k->payload), length);
}

void* NewFakeKey(const std::string& name, const std::string& payload) {
    ++g_liveFakeKeys;
    return new FakeKey{name, payload};
}

// Reads one string with its own bounds checks.
void* FakeFromFields(const char* name, WireCursor* cursor) {
    // The four length bytes must be there before p[0] to p[3] are read.
    if (cursor->remaining < 4) return nullptr;
    const unsigned char* p = cursor->position;
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    // Subtracting from remaining avoids the wrap that 4 + n would have near 2^32. With 10 bytes
    // remaining, n may be at most 6.
    if (n > static_cast<uint32_t>(cursor->remaining - 4)) return nullptr;
    std::string payload(reinterpret_cast<const char*>(p + 4), n);
    cursor->position += 4 + n;
    cursor->remaining -= static_cast<int32_t>(4 + n);
    // No record has been made yet, so the live count is unchanged, though the cursor already
    // stands past the empty string.
    if (payload.empty()) return nullptr;
    return NewFakeKey(name, payload);
}

void* FakeRsaFromFields(WireCursor* cursor) { return FakeFromFields("ssh-rsa", cursor); }
void* FakeDssFromFields(WireCursor* cursor) { return FakeFromFields("ssh-dss", cursor); }

// The "ssh-dss" stand-in: one signature form whatever the hash.
unsigned char* FakeSign(void* key, const unsigned char* data, int dataLength, SignatureHash, int* length) {
    const FakeKey* k = static_cast<const FakeKey*>(key);
    // *length is not written on this path; a caller must test the pointer first.
    if (k->payload == "unsignable") return nullptr;
    return ToBlock(FakeSignature(Bytes(data, data + dataLength), k->payload), length);
}

// Both values last for the whole process and are not reset between tests, so a call count means
// something only as a difference.
SignatureHash g_lastSignHash = kDefaultHash;
int g_rsaSignCalls = 0;

// The "ssh-rsa" stand-in records the digest choice; signs as FakeSign does.
unsigned char* FakeRsaSign(void* key, const unsigned char* data, int dataLength, SignatureHash hash, int* length) {
    g_lastSignHash = hash;
    ++g_rsaSignCalls;
    return FakeSign(key, data, dataLength, hash, length);
}

}  // namespace

// The "ssh-rsa" stand-in records its digest choice; the "ssh-dss" one ignores it.
const KeyAlgorithm kFakeRsa = {nullptr, FreeFakeKey, nullptr, FakeBlob, nullptr, nullptr, FakeRsaFromFields,
                               nullptr, nullptr, nullptr, nullptr, FakeRsaSign, "ssh-rsa", "RSA"};
const KeyAlgorithm kFakeDss = {nullptr, FreeFakeKey, nullptr, FakeBlob, nullptr, nullptr, FakeDssFromFields,
                               nullptr, nullptr, nullptr, nullptr, FakeSign, "ssh-dss", "DSA"};

SignatureHash LastSignHash() { return g_lastSignHash; }
int FakeRsaSignCalls() { return g_rsaSignCalls; }
const KeyAlgorithm* const kFakeAlgorithmList[] = {&kFakeRsa, &kFakeDss, nullptr};

int LiveFakeKeys() { return g_liveFakeKeys; }

Bytes FakePublicBlob(const std::string& name, const std::string& payload) {
    return Cat({Str(name), Str(payload)});
}

Bytes FakeSignature(const Bytes& data, const std::string& payload) {
    return Cat({Str(std::string("fake-sig")), Str(data), Str(payload)});
}

UserKey* MakeFakeKey(const KeyAlgorithm* algorithm, const std::string& payload, const std::string& comment) {
    // Zeroed memory leaves confirmUse false: a key made here asks for no confirmation until
    // constraints are applied.
    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = algorithm;
    key->keyData = NewFakeKey(algorithm->name, payload);
    key->comment = static_cast<char*>(AllocArray(static_cast<uint32_t>(comment.size() + 1), 1));
    // Copied by size, not up to the first zero: an 8-byte "cut\0here" is kept whole and the
    // terminator lands at index 8.
    std::memcpy(key->comment, comment.data(), comment.size());
    key->comment[comment.size()] = '\0';
    return key;
}
