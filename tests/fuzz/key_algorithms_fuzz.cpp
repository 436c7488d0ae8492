// Fuzz target for each KeyAlgorithm's fromPublicBlob, fromAgentFields and
// createKey (which a PPK file reaches once its MAC matches, and an
// unencrypted file's MAC key is no secret). Input: one selector byte (bit
// 0 and bits 3-7: which algorithm of kKeyAlgorithms, bit 0 the low bit of
// its index; bits 1-2: public blob, agent fields, or createKey with a
// big-endian uint16 public blob length first), then the bytes, each part
// copied into a heap block of exactly its size. Properties: a key read back
// from what it writes is the same key; the cursor stays inside its region;
// a public-only key does not sign; a complete RSA, ECDSA or Ed25519 key's
// signatures verify, and a complete Ed25519 key always signs.
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"

namespace {

int AlgorithmCount() {
    int n = 0;
    while (kKeyAlgorithms[n]) ++n;
    return n;
}

// Whether every complete key of the algorithm signs verifiably: RSA keys
// pass RsaCheckKey, an ECDSA key's d gives its point and an Ed25519 key's
// seed its public point; a DSA key only has y = g^x checked, and with a g
// whose order is not q its well-formed 55-byte signature cannot verify.
bool SignaturesMustVerify(const KeyAlgorithm* a) {
    return std::strcmp(a->name, "ssh-rsa") == 0 || std::strncmp(a->name, "ecdsa-sha2-", 11) == 0 ||
           std::strcmp(a->name, "ssh-ed25519") == 0;
}

void CheckSignature(const KeyAlgorithm* a, void* key, const unsigned char* signature, int signatureLength,
                    const unsigned char* data, int length) {
    // An Ed25519 key signs any data (RSA may refuse a modulus too short
    // for the padding).
    if (std::strcmp(a->name, "ssh-ed25519") == 0) FUZZ_CHECK(signature != nullptr);
    if (!signature) return;
    if (SignaturesMustVerify(a)) {
        FUZZ_CHECK(a->verifySignature(key, signature, signatureLength, data, length) != 0);
    } else {
        FUZZ_CHECK(signatureLength == 55);
    }
}

void CheckSameBlob(const KeyAlgorithm* a, void* x, void* y) {
    int xLength = 0, yLength = 0;
    unsigned char* xBlob = a->publicBlob(x, &xLength);
    unsigned char* yBlob = a->publicBlob(y, &yLength);
    FUZZ_CHECK(xLength == yLength && std::memcmp(xBlob, yBlob, size_t(xLength)) == 0);
    FreeMemory(xBlob);
    FreeMemory(yBlob);
}

void CheckTexts(const KeyAlgorithm* a, void* key) {
    char* hex = a->formatHex(key);
    char* fingerprint = a->fingerprint(key);
    FUZZ_CHECK(hex != nullptr && fingerprint != nullptr);
    FUZZ_CHECK(std::strncmp(fingerprint, a->name, std::strlen(a->name)) == 0);
    FreeMemory(hex);
    FreeMemory(fingerprint);
}

void FromPublicBlob(const KeyAlgorithm* a, const unsigned char* blob, int length) {
    void* key = a->fromPublicBlob(blob, length);
    const int bits = a->publicBlobBits(blob, length);
    FUZZ_CHECK((key != nullptr) == (bits >= 0));
    if (!key) return;
    int written = 0;
    unsigned char* again = a->publicBlob(key, &written);
    void* reread = a->fromPublicBlob(again, written);
    FUZZ_CHECK(reread != nullptr && a->publicBlobBits(again, written) == bits);
    CheckSameBlob(a, key, reread);
    CheckTexts(a, key);
    int signatureLength = 0;
    FUZZ_CHECK(a->sign(key, blob, length, kDefaultHash, &signatureLength) == nullptr);  // no private part
    a->verifySignature(key, blob, length, blob, length);                 // any bytes as a signature
    a->freeKey(reread);
    FreeMemory(again);
    a->freeKey(key);
}

void FromAgentFields(const KeyAlgorithm* a, const unsigned char* fields, int length) {
    WireCursor c = {fields, length};
    void* key = a->fromAgentFields(&c);
    FUZZ_CHECK(c.remaining >= 0 && c.position + c.remaining == fields + length);
    if (!key) return;
    const int needed = a->toAgentFields(key, nullptr, 0);
    FUZZ_CHECK(needed > 0);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(size_t(needed)));
    FUZZ_CHECK(a->toAgentFields(key, out, needed) == needed);
    WireCursor back = {out, needed};
    void* reread = a->fromAgentFields(&back);
    FUZZ_CHECK(reread != nullptr && back.remaining == 0);
    CheckSameBlob(a, key, reread);
    CheckTexts(a, key);
    int signatureLength = 0;
    unsigned char* signature = a->sign(key, fields, length, kDefaultHash, &signatureLength);
    CheckSignature(a, key, signature, signatureLength, fields, length);
    FreeMemory(signature);
    a->freeKey(reread);
    std::free(out);
    a->freeKey(key);
}

void CreateKey(const KeyAlgorithm* a, const unsigned char* bytes, int length) {
    if (length < 2) return;
    int publicLength = (bytes[0] << 8) | bytes[1];
    if (publicLength > length - 2) publicLength = length - 2;
    unsigned char* publicBlob = ExactCopy(bytes + 2, size_t(publicLength));
    const int privateLength = length - 2 - publicLength;
    unsigned char* privateBlob = ExactCopy(bytes + 2 + publicLength, size_t(privateLength));
    void* key = a->createKey(publicBlob, publicLength, privateBlob, privateLength);
    if (key) {
        void* publicOnly = a->fromPublicBlob(publicBlob, publicLength);
        FUZZ_CHECK(publicOnly != nullptr);
        CheckSameBlob(a, key, publicOnly);
        a->freeKey(publicOnly);
        // What the key writes makes the same key again.
        int writtenPublic = 0, writtenPrivate = 0;
        unsigned char* pub = a->publicBlob(key, &writtenPublic);
        unsigned char* priv = a->privateBlob(key, &writtenPrivate);
        void* again = a->createKey(pub, writtenPublic, priv, writtenPrivate);
        FUZZ_CHECK(again != nullptr);
        const int needed = a->toAgentFields(key, nullptr, 0);
        unsigned char* x = static_cast<unsigned char*>(std::malloc(size_t(needed)));
        unsigned char* y = static_cast<unsigned char*>(std::malloc(size_t(needed)));
        FUZZ_CHECK(a->toAgentFields(key, x, needed) == needed && a->toAgentFields(again, y, needed) == needed);
        FUZZ_CHECK(std::memcmp(x, y, size_t(needed)) == 0);
        std::free(y);
        std::free(x);
        a->freeKey(again);
        FreeMemory(priv);
        FreeMemory(pub);
        CheckTexts(a, key);
        int signatureLength = 0;
        unsigned char* signature = a->sign(key, bytes, length, kDefaultHash, &signatureLength);
        CheckSignature(a, key, signature, signatureLength, bytes, length);
        FreeMemory(signature);
        a->freeKey(key);
    }
    std::free(privateBlob);
    std::free(publicBlob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bounded so that one input's arithmetic stays short (numbers of a few
    // thousand bits at most).
    if (size == 0 || size > 1024) return 0;
    // Bit 0 stays the low bit of the index, as when there were two tables.
    const int index = (data[0] & 1) | ((data[0] >> 3) << 1);
    const KeyAlgorithm* a = kKeyAlgorithms[index % AlgorithmCount()];
    unsigned char* bytes = ExactCopy(data + 1, size - 1);
    const int length = static_cast<int>(size - 1);
    switch (((data[0] >> 1) & 3) % 3) {
    case 0:
        FromPublicBlob(a, bytes, length);
        break;
    case 1:
        FromAgentFields(a, bytes, length);
        break;
    default:
        CreateKey(a, bytes, length);
        break;
    }
    std::free(bytes);
    return 0;
}
