// Fuzz target for the key-file type test and both PPK readers. The input is
// a passphrase and a file (SplitPassphraseAndFile), so encrypted files are
// reached with the right passphrase and with wrong ones alike. Properties:
// the file's bytes are only read; a loaded key has the public blob the
// public reader gives; outputs are set exactly as their contracts say.
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "keyfiles/key_file_type.h"
#include "framework/base/memory.h"
#include "framework/base/message_box.h"
#include "keyfiles/ppk_reader.h"
#include "agent/user_key.h"

namespace {

int SilentMessageBox(void*, const char*, const char*, unsigned) { return kIdOk; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    SetMessageBoxHook(SilentMessageBox);  // version 1 files warn
    char* passphrase;
    unsigned char* file;
    size_t fileSize;
    SplitPassphraseAndFile(data, size, &passphrase, &file, &fileSize);
    const int32_t length = static_cast<int32_t>(fileSize);

    const int type = DetectKeyFileType(file, length);
    FUZZ_CHECK(type >= kKeyFileTooShort && type <= kKeyFileSsh2Encrypted);

    const char* sentinel = "untouched";
    const char* publicError = sentinel;
    const char* name = nullptr;
    int32_t blobLength = -1;
    char* comment = nullptr;
    unsigned char* blob = ReadPpkPublicBlob(file, length, &name, &blobLength, &comment, &publicError);
    if (blob) {
        FUZZ_CHECK(publicError == sentinel && name != nullptr && blobLength >= 0 && comment != nullptr);
        FUZZ_CHECK(type == kKeyFilePpk);
    } else {
        FUZZ_CHECK(publicError != sentinel && publicError != nullptr && comment == nullptr && blobLength == -1);
    }

    const char* loadError = sentinel;
    UserKey* key = LoadPpkKey(file, length, passphrase, &loadError);
    if (key == WrongPassphrase) {
        FUZZ_CHECK(loadError != nullptr && std::strcmp(loadError, "wrong passphrase") == 0);
    } else if (key) {
        FUZZ_CHECK(loadError == nullptr && type == kKeyFilePpk && blob != nullptr);
        FUZZ_CHECK(std::strcmp(key->algorithm->name, name) == 0 && std::strcmp(key->comment, comment) == 0);
        // The key's public part is the one the public reader's blob gives.
        void* publicKey = key->algorithm->fromPublicBlob(blob, blobLength);
        FUZZ_CHECK(publicKey != nullptr);
        int keyBlobLength = 0, publicLength = 0;
        unsigned char* keyBlob = key->algorithm->publicBlob(key->keyData, &keyBlobLength);
        unsigned char* publicOnly = key->algorithm->publicBlob(publicKey, &publicLength);
        FUZZ_CHECK(keyBlobLength == publicLength && std::memcmp(keyBlob, publicOnly, size_t(publicLength)) == 0);
        FreeMemory(publicOnly);
        FreeMemory(keyBlob);
        key->algorithm->freeKey(publicKey);
        int signatureLength = 0;
        unsigned char* signature = key->algorithm->sign(key->keyData, file, length, kDefaultHash, &signatureLength);
        if (signature) FreeMemory(signature);
        DestroyUserKey(key);
    } else {
        FUZZ_CHECK(loadError != sentinel);
    }
    FUZZ_CHECK(std::memcmp(file, data + (size - fileSize), fileSize) == 0);  // only read
    FreeMemory(blob);
    FreeMemory(comment);
    std::free(file);
    std::free(passphrase);
    return 0;
}
