/*
 * Gathers what a key file shows without its passphrase. The detected type picks the SSH-1 or PPK
 * reader, whose new blob and comment pass to the summary and stay there until
 * ReleaseKeyFileSummary frees them.
 */
#include "keyfiles/key_file_summary.h"

#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "keyfiles/ppk_reader.h"
#include "keyfiles/ssh1_key_reader.h"

bool ReadKeyFileSummary(const unsigned char* data, int32_t length, KeyFileSummary* summary, const char** error) {
    // Filled locally and copied out only at the end, so a failed read leaves the caller's summary
    // untouched.
    KeyFileSummary read;
    read.type = DetectKeyFileType(data, length);
    if (read.type == kKeyFileSsh1) {
        if (!ReadSsh1PublicPart(data, length, &read.publicBlob, &read.publicLength, &read.comment, error)) {
            return false;
        }
        read.encryption = Ssh1KeyFileIsEncrypted(data, length) ? kKeyFileEncrypted : kKeyFilePlain;
    } else if (read.type == kKeyFilePpk) {
        const char* name = nullptr;
        read.publicBlob = ReadPpkPublicBlob(data, length, &name, &read.publicLength, &read.comment, error);
        if (!read.publicBlob) return false;
        read.algorithm = FindKeyAlgorithm(name);
        // Parses the public part a second time, since ReadPpkPublicBlob does not hand back the
        // Encryption value.
        read.encryption = PpkFileEncryption(data, length);
    } else {
        return false;
    }
    *summary = read;
    return true;
}

void ReleaseKeyFileSummary(KeyFileSummary* summary) {
    FreeMemory(summary->comment);
    FreeMemory(summary->publicBlob);
    *summary = KeyFileSummary{};
}
