// Fuzz target for the certificate parser and the certificate tables' blob
// and agent-field readers. Input: one byte choosing the kind (its value
// modulo the kinds; 0xff: any kind), then the blob, copied into a heap block
// of exactly its size. Properties: a refusal always says why; a
// certificate read gives the key's own blob (no longer than the
// certificate), the table built from it gives back exactly the input as its
// public blob, and the agent-field reader refuses what carries no private
// key without reading outside the input.
#include <cstring>

#include "framework/base/cstring.h"
#include "framework/base/memory.h"
#include "pubkey/certificate.h"
#include "pubkey/certified_key.h"
#include "pubkey/wire_cursor.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const CertificateKind* kind = data[0] == 0xff ? nullptr : &kCertificateKinds[data[0] % kCertificateKindCount];
    unsigned char* blob = ExactCopy(data + 1, size - 1);
    const int32_t length = int32_t(size - 1);

    CString error;
    Certificate* certificate = ParseCertificate(blob, length, kind, &error);
    if (certificate == nullptr) {
        FUZZ_CHECK(!error.IsEmpty());
    } else {
        FUZZ_CHECK(kind == nullptr || certificate->kind == kind);
        FUZZ_CHECK(certificate->plainLength > 0 && certificate->plainLength <= length);
        FUZZ_CHECK(certificate->publicKey != nullptr);
        FUZZ_CHECK(certificate->type == kUserCertificate || certificate->type == kHostCertificate);
        const KeyAlgorithm* table = certificate->kind->certified;
        void* key = table->fromPublicBlob(blob, length);
        FUZZ_CHECK(key != nullptr);
        int again = 0;
        unsigned char* out = table->publicBlob(key, &again);
        FUZZ_CHECK(again == length && std::memcmp(out, blob, size_t(length)) == 0);
        FreeMemory(out);
        FUZZ_CHECK(table->publicBlobBits(blob, length) > 0);
        FUZZ_CHECK(CertificateOfKey(table, key) != nullptr);
        const KeyAlgorithm* plain = nullptr;
        void* copy = NewPlainKeyOfCertified(table, key, &plain);
        FUZZ_CHECK(copy != nullptr && plain == certificate->kind->plain);
        plain->freeKey(copy);
        table->freeKey(key);
        ReleaseCertificate(certificate);
    }

    // The same bytes as an agent add's fields (string blob, private fields).
    if (kind != nullptr) {
        WireCursor cursor = {blob, length};
        void* key = kind->certified->fromAgentFields(&cursor);
        FUZZ_CHECK(cursor.remaining >= 0 && cursor.position >= blob && cursor.position + cursor.remaining == blob + length);
        if (key != nullptr) kind->certified->freeKey(key);
    }
    std::free(blob);
    return 0;
}
