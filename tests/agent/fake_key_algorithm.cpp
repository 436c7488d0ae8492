#include "tests/agent/fake_key_algorithm.h"

#include <cstring>

#include "framework/memory.h"
#include "pubkey/wire_cursor.h"

namespace {

struct FakeKey {
    std::string name;
    std::string payload;
};

int g_liveFakeKeys = 0;

unsigned char* ToBlock(const Bytes& bytes, int* length) {
    unsigned char* block = static_cast<unsigned char*>(AllocArray(static_cast<uint32_t>(bytes.size()), 1));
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
    if (cursor->remaining < 4) return nullptr;
    const unsigned char* p = cursor->position;
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (n > static_cast<uint32_t>(cursor->remaining - 4)) return nullptr;
    std::string payload(reinterpret_cast<const char*>(p + 4), n);
    cursor->position += 4 + n;
    cursor->remaining -= static_cast<int32_t>(4 + n);
    if (payload.empty()) return nullptr;
    return NewFakeKey(name, payload);
}

void* FakeRsaFromFields(WireCursor* cursor) { return FakeFromFields("ssh-rsa", cursor); }
void* FakeDssFromFields(WireCursor* cursor) { return FakeFromFields("ssh-dss", cursor); }

unsigned char* FakeSign(void* key, const unsigned char* data, int dataLength, int* length) {
    const FakeKey* k = static_cast<const FakeKey*>(key);
    if (k->payload == "unsignable") return nullptr;
    return ToBlock(FakeSignature(Bytes(data, data + dataLength), k->payload), length);
}

SignatureHash g_lastSignHash = kDefaultHash;
int g_signWithHashCalls = 0;

// Records the digest choice; signs as FakeSign does.
unsigned char* FakeSignWithHash(void* key, const unsigned char* data, int dataLength, SignatureHash hash,
                                int* length) {
    g_lastSignHash = hash;
    ++g_signWithHashCalls;
    return FakeSign(key, data, dataLength, length);
}

}  // namespace

// The "ssh-rsa" stand-in takes a digest choice; the "ssh-dss" one has none.
const KeyAlgorithm kFakeRsa = {nullptr, FreeFakeKey, nullptr, FakeBlob, nullptr, nullptr, FakeRsaFromFields,
                               nullptr, nullptr, nullptr, nullptr, FakeSign, "ssh-rsa", "rsa2", FakeSignWithHash};
const KeyAlgorithm kFakeDss = {nullptr, FreeFakeKey, nullptr, FakeBlob, nullptr, nullptr, FakeDssFromFields,
                               nullptr, nullptr, nullptr, nullptr, FakeSign, "ssh-dss", "dss", nullptr};

SignatureHash LastSignHash() { return g_lastSignHash; }
int SignWithHashCalls() { return g_signWithHashCalls; }
const KeyAlgorithm* const kFakeAlgorithmList[] = {&kFakeRsa, &kFakeDss, nullptr};

int LiveFakeKeys() { return g_liveFakeKeys; }

Bytes FakePublicBlob(const std::string& name, const std::string& payload) {
    return Cat({Str(name), Str(payload)});
}

Bytes FakeSignature(const Bytes& data, const std::string& payload) {
    return Cat({Str(std::string("fake-sig")), Str(data), Str(payload)});
}

UserKey* MakeFakeKey(const KeyAlgorithm* algorithm, const std::string& payload, const std::string& comment) {
    UserKey* key = AllocZeroedOf<UserKey>();
    key->algorithm = algorithm;
    key->keyData = NewFakeKey(algorithm->name, payload);
    key->comment = static_cast<char*>(AllocArray(static_cast<uint32_t>(comment.size() + 1), 1));
    std::memcpy(key->comment, comment.data(), comment.size());
    key->comment[comment.size()] = '\0';
    return key;
}
