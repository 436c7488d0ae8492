// RSA signatures of data: "ssh-rsa" (PKCS #1 v1.5 over SHA-1), and for a
// SHA-2 choice "rsa-sha2-256" and "rsa-sha2-512"; "ssh-rsa" verification.
#include <cstring>

#include "pubkey/bignum_owner.h"
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

// The choice of hash settles two things that must agree: which digest is computed and which method
// RsaSignDigest pads it with. Both are set in the same branch for that reason.
unsigned char* RsaSign(const RsaKey* key, const unsigned char* data, int32_t dataLength, SignatureHash hash,
                       int32_t* length) {
    // A modulus too short for the method's padding is refused by
    // RsaSignDigest.
    if (key == nullptr || !IsModulusAboveOne(key->modulus) || dataLength < 0) {
        return nullptr;
    }
    // Sized for the longest of the three digests, SHA-512. SHA-1 fills only the first 20 bytes and
    // SHA-256 the first 32.
    unsigned char digest[64];
    // SHA-1 is the fallback: a hash value that is neither SHA-2 choice keeps this method and takes
    // the last branch.
    const RsaPkcs1Method* method = &kRsaSha1Method;
    if (hash == kSha256Hash) {
        method = &kRsaSha256Method;
        Sha256Once(data, static_cast<size_t>(dataLength), digest);
    } else if (hash == kSha512Hash) {
        method = &kRsaSha512Method;
        Sha512Once(data, static_cast<size_t>(dataLength), digest);
    } else {
        Sha1Once(data, static_cast<size_t>(dataLength), digest);
    }
    unsigned char* blob = RsaSignDigest(key, *method, digest, length);
    WipeMemory(digest, sizeof digest);
    return blob;
}

// Raises the signature number to the public exponent and compares the result with the padded
// message rebuilt from data, so received padding is compared whole and never parsed.
bool RsaVerifySignature(const RsaKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength) {
    if (key == nullptr || key->exponent == nullptr || !IsModulusAboveOne(key->modulus) ||
        signature == nullptr || signatureLength < 0 || dataLength < 0) {
        return false;
    }
    WireCursor cursor = {signature, signatureLength};
    if (!GetExpectedString(&cursor, kSshRsaName)) {
        return false;
    }
    int32_t sLength = 0;
    const unsigned char* sBytes = GetString(&cursor, &sLength);
    if (sBytes == nullptr) {
        return false;
    }
    BignumOwner s(BignumFromBigEndian(sBytes, sLength));
    // s and s + n give the same power mod n, so only values below the modulus count: with n = 33,
    // 2 may go on but 35 is refused.
    if (BignumCompare(s.Get(), key->modulus) >= 0) {
        return false;
    }
    unsigned char digest[20];
    Sha1Once(data, static_cast<size_t>(dataLength), digest);
    // Null for a modulus under 297 bits, which no signature fits.
    BignumOwner expected(RsaPkcs1Message(key->modulus, kRsaSha1Method, digest));
    if (!expected) {
        return false;
    }
    BignumOwner m(BignumPowMod(s.Get(), key->exponent, key->modulus));
    return BignumCompare(m.Get(), expected.Get()) == 0;
}
