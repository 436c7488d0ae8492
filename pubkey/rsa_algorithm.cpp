// The "ssh-rsa" key algorithm table and its blob and agent-field forms.
#include <cstring>

#include "key_numbers.h"
#include "key_text.h"
#include "memory.h"
#include "rsa.h"
#include "wire_cursor.h"
#include "wire_encoding.h"

namespace {

const char kName[] = "ssh-rsa";

RsaKey* NewRsaKey() {
    RsaKey* key = AllocArrayOf<RsaKey>(1);
    memset(key, 0, sizeof *key);
    return key;
}

// Reads each slot in turn with GetMpintUnsigned; false at the first miss.
bool ReadMpints(WireCursor* cursor, Bignum* const* slots, int count) {
    for (int i = 0; i < count; i++) {
        *slots[i] = GetMpintUnsigned(cursor);
        if (*slots[i] == nullptr) {
            return false;
        }
    }
    return true;
}

bool HasPrivateFields(const RsaKey* key) {
    return key->modulus != nullptr && key->exponent != nullptr && key->privateExponent != nullptr &&
           key->p != nullptr && key->q != nullptr && key->iqmp != nullptr;
}

RsaKey* PublicKeyFromBlob(const unsigned char* blob, int length) {
    if (blob == nullptr || length < 0) {
        return nullptr;
    }
    WireCursor cursor = {blob, length};
    if (!GetExpectedString(&cursor, kName)) {
        return nullptr;
    }
    RsaKey* key = NewRsaKey();
    Bignum* slots[] = {&key->exponent, &key->modulus};
    if (!ReadMpints(&cursor, slots, 2)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

void* FromPublicBlob(const unsigned char* blob, int length) {
    return PublicKeyFromBlob(blob, length);
}

void FreeKey(void* key) {
    ReleaseRsaKey(static_cast<RsaKey*>(key));
}

char* FormatHex(void* keyData) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (key->exponent == nullptr || key->modulus == nullptr) {
        return nullptr;
    }
    const BignumWord* numbers[] = {key->exponent, key->modulus};
    return FormatHexNumbers(numbers, 2);
}

unsigned char* PublicBlob(void* keyData, int* length) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    const BignumWord* fields[] = {key->exponent, key->modulus};
    return NewMpintBlob(kName, fields, 2, length);
}

unsigned char* PrivateBlob(void* keyData, int* length) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (!HasPrivateFields(key)) {
        return nullptr;
    }
    const BignumWord* fields[] = {key->privateExponent, key->p, key->q, key->iqmp};
    return NewMpintBlob(nullptr, fields, 4, length);
}

void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                int privateLength) {
    RsaKey* key = PublicKeyFromBlob(publicBlob, publicLength);
    if (key == nullptr) {
        return nullptr;
    }
    if (privateBlob == nullptr || privateLength < 0) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    WireCursor cursor = {privateBlob, privateLength};
    Bignum* slots[] = {&key->privateExponent, &key->p, &key->q, &key->iqmp};
    if (!ReadMpints(&cursor, slots, 4) || !RsaCheckKey(key)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

void* FromAgentFields(WireCursor* cursor) {
    RsaKey* key = NewRsaKey();
    Bignum* slots[] = {&key->modulus, &key->exponent, &key->privateExponent,
                       &key->iqmp,    &key->p,        &key->q};
    if (!ReadMpints(cursor, slots, 6) || !RsaCheckKey(key)) {
        ReleaseRsaKey(key);
        return nullptr;
    }
    return key;
}

int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    if (!HasPrivateFields(key)) {
        return 0;
    }
    const BignumWord* fields[] = {key->modulus, key->exponent, key->privateExponent,
                                  key->iqmp,    key->p,        key->q};
    int32_t needed = MpintsSize(fields, 6);
    if (out == nullptr || capacity < needed) {
        return needed;
    }
    return PutMpints(out, fields, 6);
}

int PublicBlobBits(const unsigned char* blob, int length) {
    RsaKey* key = PublicKeyFromBlob(blob, length);
    if (key == nullptr) {
        return -1;
    }
    int bits = BignumBitLength(key->modulus);
    ReleaseRsaKey(key);
    return bits;
}

char* Fingerprint(void* keyData) {
    const RsaKey* key = static_cast<const RsaKey*>(keyData);
    int length = 0;
    unsigned char* blob = PublicBlob(keyData, &length);
    char* text = FormatBlobFingerprint(kName, BignumBitLength(key->modulus), blob, length);
    FreeMemory(blob);
    return text;
}

int VerifySignature(void* key, const unsigned char* signature, int signatureLength, const unsigned char* data,
                    int dataLength) {
    return RsaVerifySignature(static_cast<const RsaKey*>(key), signature, signatureLength, data, dataLength) ? 1
                                                                                                            : 0;
}

unsigned char* Sign(void* key, const unsigned char* data, int dataLength, int* length) {
    int32_t signatureLength = 0;
    unsigned char* signature = RsaSign(static_cast<const RsaKey*>(key), data, dataLength, &signatureLength);
    if (signature != nullptr && length != nullptr) {
        *length = signatureLength;
    }
    return signature;
}

unsigned char* SignWithFlags(void* key, const unsigned char* data, int dataLength, unsigned flags, int* length) {
    int32_t signatureLength = 0;
    unsigned char* signature =
        RsaSignWithFlags(static_cast<const RsaKey*>(key), data, dataLength, flags, &signatureLength);
    if (signature != nullptr && length != nullptr) {
        *length = signatureLength;
    }
    return signature;
}

}  // namespace

const KeyAlgorithm kSshRsaAlgorithm = {
    FromPublicBlob, FreeKey, FormatHex,       PublicBlob, PrivateBlob, CreateKey, FromAgentFields,
    ToAgentFields,  PublicBlobBits, Fingerprint, VerifySignature, Sign, kName, "rsa2", SignWithFlags,
};
