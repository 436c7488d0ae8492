// What the two key algorithm tables (rsa_algorithm.cpp, dss_algorithm.cpp)
// share: reading a run of mpints, and the table
// entries that only convert between the table's untyped key data and the
// algorithm's own record. An algorithm describes its record once, as a
// struct Forms with
//   using Key = ...;                                   the key record
//   static constexpr const char* kName;                the algorithm's name
//   static Key* FromBlob(const unsigned char* blob, int length);
//                                                      new public key, or null
//   static void Release(Key* key);
//   static const BignumWord* SizeNumber(const Key* key);  its bit length is the key size
//   static bool Verify(const Key* key, const unsigned char* signature, int32_t signatureLength,
//                      const unsigned char* data, int32_t dataLength);
//   static unsigned char* Sign(const Key* key, const unsigned char* data, int32_t dataLength,
//                              SignatureHash hash, int32_t* length);
//   static const int kPublicCount;                     numbers of the public blob
//   static void PublicNumbers(const Key* key, const BignumWord** numbers);
// and takes the entries of KeyTableEntries<Forms>.
#ifndef KEYFERRY_PUBKEY_KEY_TABLE_ENTRIES_H
#define KEYFERRY_PUBKEY_KEY_TABLE_ENTRIES_H

#include <cstdint>

#include "pubkey/bignum.h"
#include "pubkey/fingerprint.h"
#include "pubkey/key_algorithm.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

// Reads each slot in turn with read (GetMpint or GetMpintUnsigned); false
// at the first miss, with the numbers read so far left in their slots.
inline bool ReadMpints(WireCursor* cursor, Bignum (*read)(WireCursor*), Bignum* const* slots, int count) {
    for (int i = 0; i < count; i++) {
        *slots[i] = read(cursor);
        if (*slots[i] == nullptr) {
            return false;
        }
    }
    return true;
}

template <class Forms>
struct KeyTableEntries {
    using Key = typename Forms::Key;

    static void* FromPublicBlob(const unsigned char* blob, int length) { return Forms::FromBlob(blob, length); }

    static void FreeKey(void* key) { Forms::Release(static_cast<Key*>(key)); }

    static unsigned char* PublicBlob(void* keyData, int* length) {
        const BignumWord* numbers[Forms::kPublicCount];
        Forms::PublicNumbers(static_cast<const Key*>(keyData), numbers);
        return NewMpintBlob(Forms::kName, numbers, Forms::kPublicCount, length);
    }

    static int PublicBlobBits(const unsigned char* blob, int length) {
        Key* key = Forms::FromBlob(blob, length);
        if (key == nullptr) {
            return -1;
        }
        int bits = BignumBitLength(Forms::SizeNumber(key));
        Forms::Release(key);
        return bits;
    }

    static char* Fingerprint(void* keyData) {
        int length = 0;
        unsigned char* blob = PublicBlob(keyData, &length);
        char* text = FormatBlobFingerprint(Forms::kName, BignumBitLength(Forms::SizeNumber(static_cast<const Key*>(keyData))),
                                           blob, length);
        FreeMemory(blob);
        return text;
    }

    static int VerifySignature(void* key, const unsigned char* signature, int signatureLength,
                               const unsigned char* data, int dataLength) {
        return Forms::Verify(static_cast<const Key*>(key), signature, signatureLength, data, dataLength) ? 1 : 0;
    }

    static unsigned char* Sign(void* key, const unsigned char* data, int dataLength, SignatureHash hash, int* length) {
        int32_t signatureLength = 0;
        unsigned char* signature = Forms::Sign(static_cast<const Key*>(key), data, dataLength, hash, &signatureLength);
        if (signature != nullptr && length != nullptr) {
            *length = signatureLength;
        }
        return signature;
    }
};

#endif
