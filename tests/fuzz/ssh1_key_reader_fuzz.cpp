// Fuzz target for both SSH-1 key-file readers. The input is a passphrase and
// a file (SplitPassphraseAndFile). Properties: the file's bytes are only
// read; a loaded key passed the consistency check and has the public part
// the public reader gives; a failed load leaves the record empty, so a
// second attempt with the same record gives the same result.
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "keyfiles/key_file_type.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "keyfiles/ssh1_key_reader.h"

namespace {

bool IsEmpty(const RsaKey& key) {
    return !key.modulus && !key.exponent && !key.privateExponent && !key.p && !key.q && !key.iqmp &&
           !key.comment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    char* passphrase;
    unsigned char* file;
    size_t fileSize;
    SplitPassphraseAndFile(data, size, &passphrase, &file, &fileSize);
    const int32_t length = static_cast<int32_t>(fileSize);
    const int type = DetectKeyFileType(file, length);

    const char* sentinel = "untouched";
    const char* publicError = sentinel;
    unsigned char* blob = reinterpret_cast<unsigned char*>(1);
    int32_t blobLength = -1;
    char* comment = nullptr;
    const int publicResult = ReadSsh1PublicPart(file, length, &blob, &blobLength, &comment, &publicError);
    if (publicResult == 1) {
        FUZZ_CHECK(type == kKeyFileSsh1 && blob != nullptr && blobLength > 0 && comment != nullptr &&
                   publicError == sentinel);
        FUZZ_CHECK(Ssh1PublicBlobLength(blob, blobLength) == blobLength);
    } else {
        FUZZ_CHECK(publicResult == 0 && blob == nullptr && blobLength == 0 && comment == nullptr);
        FUZZ_CHECK((length < 32) == (publicError == sentinel));
    }

    RsaKey key = {};
    const char* error = sentinel;
    const int result = LoadSsh1Key(file, length, &key, passphrase, &error);
    if (result == 1) {
        FUZZ_CHECK(publicResult == 1 && error == sentinel && key.privateExponent && key.p && key.q && key.iqmp);
        FUZZ_CHECK(std::strcmp(key.comment, comment) == 0);
        int32_t keyBlobLength = 0;
        unsigned char* keyBlob = Ssh1PublicBlob(&key, &keyBlobLength);
        FUZZ_CHECK(keyBlobLength == blobLength && std::memcmp(keyBlob, blob, size_t(blobLength)) == 0);
        FreeMemory(keyBlob);
        FUZZ_CHECK(BignumCompare(key.p, key.q) > 0);
        ReleaseRsaKeyFields(&key);
    } else {
        FUZZ_CHECK(result == 0 || result == -1);
        FUZZ_CHECK(IsEmpty(key));
        if (result == -1) FUZZ_CHECK(std::strcmp(error, "wrong passphrase") == 0);
        const char* again = sentinel;
        FUZZ_CHECK(LoadSsh1Key(file, length, &key, passphrase, &again) == result && again == error);
        FUZZ_CHECK(IsEmpty(key));
    }
    FUZZ_CHECK(std::memcmp(file, data + (size - fileSize), fileSize) == 0);  // only read
    FreeMemory(blob);
    FreeMemory(comment);
    std::free(file);
    std::free(passphrase);
    return 0;
}
