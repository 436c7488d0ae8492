// The three ECDSA key algorithm tables and their blob and agent-field forms:
//   public blob   string key name, string curve name, string Q (uncompressed)
//   private blob  mpint d
//   agent fields  string curve name, string Q, mpint d (after the key name)
//   signature     string key name, string (mpint r, mpint s)
#include <cstring>

#include "pubkey/bignum.h"
#include "pubkey/bignum_owner.h"
#include "pubkey/ecdsa.h"
#include "pubkey/fingerprint.h"
#include "pubkey/key_text.h"
#include "framework/base/memory.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/wire_encoding.h"

namespace {

int32_t TextLength(const char* text) { return static_cast<int32_t>(std::strlen(text)); }

// Reads string curve name (which must be the curve's own) and string Q.
EcdsaKey* ReadCurveAndPoint(const EcCurve* curve, WireCursor* cursor) {
    // Work runs on a copy of the cursor, and the caller's cursor moves only once both strings are
    // read and the point has passed validation. A failure therefore leaves the caller exactly
    // where it started.
    WireCursor probe = *cursor;
    int32_t pointLength = 0;
    if (!GetExpectedString(&probe, curve->curveName)) {
        return nullptr;
    }
    const unsigned char* point = GetString(&probe, &pointLength);
    EcdsaKey* key = point != nullptr ? NewEcdsaPublicKey(curve, point, pointLength) : nullptr;
    if (key != nullptr) {
        *cursor = probe;
    }
    return key;
}

// Reads mpint d and makes key private with it; false for a negative d or
// one that does not give the key's point (the cursor is then unchanged).
bool ReadPrivateScalar(EcdsaKey* key, WireCursor* cursor) {
    WireCursor probe = *cursor;
    int32_t length = 0;
    const unsigned char* bytes = GetString(&probe, &length);
    // An mpint is two's complement, so a first byte of 0x80 or more means a negative number; a
    // positive d with its top bit set arrives with a 0x00 in front. An empty string encodes zero:
    // it passes the sign test and is refused by EcdsaSetPrivateScalar, which needs d > 0.
    if (bytes == nullptr || (length > 0 && bytes[0] >= 0x80) || !EcdsaSetPrivateScalar(key, bytes, length)) {
        return false;
    }
    *cursor = probe;
    return true;
}

// d as a new Bignum (the caller releases it, which wipes it).
Bignum PrivateNumber(const EcdsaKey* key) {
    unsigned char bytes[kEcMaxBytes];
    // The bytes have the curve's fixed width, so a small d gets leading zeros, which do not change
    // the number. The stack copy is as secret as d and is wiped before returning.
    EcToBytes(&key->curve->n, bytes, key->curve->fieldBytes, key->d);
    Bignum d = BignumFromBigEndian(bytes, key->curve->fieldBytes);
    WipeMemory(bytes, sizeof bytes);
    return d;
}

// One format byte, then x and y at full field width: 65 bytes for P-256, 97 for P-384, 133 for
// P-521.
int32_t PointLength(const EcCurve* curve) { return 1 + 2 * curve->fieldBytes; }

// The table's function pointers have no curve parameter, so the curve is bound at compile time
// through kCurve. Only the parsing entries call it; the ones given a key use key->curve.
template <const EcCurve* (*kCurve)()>
struct EcdsaEntries {
    // Parses a complete public blob into a new key that the caller must release. Name, curve and
    // point must all be accepted, otherwise the result is null and nothing stays allocated.
    static EcdsaKey* FromBlob(const unsigned char* blob, int length) {
        if (blob == nullptr || length < 0) {
            return nullptr;
        }
        const EcCurve* curve = kCurve();
        WireCursor cursor = {blob, length};
        if (!GetExpectedString(&cursor, curve->keyName)) {
            return nullptr;
        }
        EcdsaKey* key = ReadCurveAndPoint(curve, &cursor);
        // Bytes left over after Q make the blob invalid, so one key has no second accepted form
        // with a tail. The key already exists here and has to be released.
        if (key != nullptr && cursor.remaining != 0) {
            ReleaseEcdsaKey(key);
            return nullptr;
        }
        return key;
    }

    static void* FromPublicBlob(const unsigned char* blob, int length) { return FromBlob(blob, length); }

    static void FreeKey(void* key) { ReleaseEcdsaKey(static_cast<EcdsaKey*>(key)); }

    // Skips the format byte of the stored point: for P-256, x is bytes 1 to 32 and y is bytes 33
    // to 64. The owners release both numbers after the text has been made.
    static char* FormatHex(void* keyData) {
        const EcdsaKey* key = static_cast<const EcdsaKey*>(keyData);
        const int bytes = key->curve->fieldBytes;
        BignumOwner x(BignumFromBigEndian(key->point + 1, bytes));
        BignumOwner y(BignumFromBigEndian(key->point + 1 + bytes, bytes));
        const BignumWord* numbers[] = {x.Get(), y.Get()};
        return FormatHexNumbers(numbers, 2);
    }

    static unsigned char* PublicBlob(void* keyData, int* length) {
        const EcdsaKey* key = static_cast<const EcdsaKey*>(keyData);
        const EcCurve* curve = key->curve;
        // Each 4 is the length prefix of one string. For P-256 this gives 4 + 19 + 4 + 8 + 4 + 65
        // = 104 bytes, which the three PutString calls below fill exactly.
        const int32_t total = 4 + TextLength(curve->keyName) + 4 + TextLength(curve->curveName) + 4 +
                              PointLength(curve);
        unsigned char* blob = AllocArrayOf<unsigned char>(static_cast<uint32_t>(total));
        int32_t at = PutString(blob, curve->keyName, TextLength(curve->keyName));
        at += PutString(blob + at, curve->curveName, TextLength(curve->curveName));
        at += PutString(blob + at, key->point, PointLength(curve));
        if (length != nullptr) {
            *length = at;
        }
        return blob;
    }

    static unsigned char* PrivateBlob(void* keyData, int* length) {
        const EcdsaKey* key = static_cast<const EcdsaKey*>(keyData);
        // A public-only key holds d = 0, so the flag must be tested first or a zero scalar would
        // be exported as if it were a key.
        if (!key->hasPrivate) {
            return nullptr;
        }
        BignumOwner d(PrivateNumber(key));
        const BignumWord* fields[] = {d.Get()};
        return NewMpintBlob(nullptr, fields, 1, length);
    }

    // The public part has to be read first, because the scalar is accepted only if it reproduces
    // that point. Each later failure releases the key, so the caller gets either a full private
    // key or null. Bytes after the mpint in the private blob are not examined.
    static void* CreateKey(const unsigned char* publicBlob, int publicLength, const unsigned char* privateBlob,
                           int privateLength) {
        EcdsaKey* key = FromBlob(publicBlob, publicLength);
        if (key == nullptr) {
            return nullptr;
        }
        if (privateBlob == nullptr || privateLength < 0) {
            ReleaseEcdsaKey(key);
            return nullptr;
        }
        WireCursor cursor = {privateBlob, privateLength};
        if (!ReadPrivateScalar(key, &cursor)) {
            ReleaseEcdsaKey(key);
            return nullptr;
        }
        return key;
    }

    // Expects the cursor just past the key name. It advances over curve name, Q and d together,
    // only when all three are accepted.
    static void* FromAgentFields(WireCursor* cursor) {
        WireCursor probe = *cursor;
        EcdsaKey* key = ReadCurveAndPoint(kCurve(), &probe);
        if (key == nullptr) {
            return nullptr;
        }
        if (!ReadPrivateScalar(key, &probe)) {
            ReleaseEcdsaKey(key);
            return nullptr;
        }
        *cursor = probe;
        return key;
    }

    // Returns the size needed whether or not anything was written, so a caller can measure with a
    // null out and then call again with a buffer. A buffer that is too small is left untouched; 0
    // means there is no private part.
    static int ToAgentFields(void* keyData, unsigned char* out, int capacity) {
        const EcdsaKey* key = static_cast<const EcdsaKey*>(keyData);
        if (!key->hasPrivate) {
            return 0;
        }
        const EcCurve* curve = key->curve;
        BignumOwner d(PrivateNumber(key));
        // No separate 4 is added for d, since BignumSsh2Size counts the mpint with its length
        // prefix. Its size varies with the value of d, unlike the two strings before it.
        const int32_t needed = 4 + TextLength(curve->curveName) + 4 + PointLength(curve) + BignumSsh2Size(d.Get());
        if (out != nullptr && capacity >= needed) {
            int32_t at = PutString(out, curve->curveName, TextLength(curve->curveName));
            at += PutString(out + at, key->point, PointLength(curve));
            PutMpint(out + at, d.Get());
        }
        return needed;
    }

    // Builds and frees a whole key just to learn its size, so a blob with a bad point or trailing
    // bytes gives -1 too. The size is that of the group order n: 256, 384 or 521.
    static int PublicBlobBits(const unsigned char* blob, int length) {
        EcdsaKey* key = FromBlob(blob, length);
        if (key == nullptr) {
            return -1;
        }
        const int bits = key->curve->n.bits;
        ReleaseEcdsaKey(key);
        return bits;
    }

    static char* Fingerprint(void* keyData) {
        const EcdsaKey* key = static_cast<const EcdsaKey*>(keyData);
        int length = 0;
        // The fingerprint is taken over the encoded public blob, so a private key and its public
        // half give the same text. The blob is temporary and freed here; the text goes to the
        // caller.
        unsigned char* blob = PublicBlob(keyData, &length);
        char* text = FormatBlobFingerprint(key->curve->keyName, key->curve->n.bits, blob, length);
        FreeMemory(blob);
        return text;
    }

    static int VerifySignature(void* key, const unsigned char* signature, int signatureLength,
                               const unsigned char* data, int dataLength) {
        return EcdsaVerifySignature(static_cast<const EcdsaKey*>(key), signature, signatureLength, data, dataLength)
                   ? 1
                   : 0;
    }

    // One digest per curve: the digest choice does not apply.
    static unsigned char* Sign(void* key, const unsigned char* data, int dataLength, SignatureHash, int* length) {
        int32_t signatureLength = 0;
        unsigned char* signature = EcdsaSign(static_cast<const EcdsaKey*>(key), data, dataLength, &signatureLength);
        // EcdsaSign returns null for a key without its private part; *length then keeps its old
        // value, so callers must test the pointer first.
        if (signature != nullptr && length != nullptr) {
            *length = signatureLength;
        }
        return signature;
    }
};

template <const EcCurve* (*kCurve)()>
constexpr KeyAlgorithm MakeTable(const char* name) {
    using E = EcdsaEntries<kCurve>;
    // The initializers are positional and must follow the member order of KeyAlgorithm.
    return KeyAlgorithm{E::FromPublicBlob, E::FreeKey,         E::FormatHex,       E::PublicBlob,
                        E::PrivateBlob,    E::CreateKey,       E::FromAgentFields, E::ToAgentFields,
                        E::PublicBlobBits, E::Fingerprint,     E::VerifySignature, E::Sign,
                        name,              "ECDSA"};
}

}  // namespace

// The name passed here fills the table, while parsing compares blobs with the curve's own keyName,
// so the two must stay equal.
const KeyAlgorithm kEcdsaNistP256Algorithm = MakeTable<EcNistP256>("ecdsa-sha2-nistp256");
const KeyAlgorithm kEcdsaNistP384Algorithm = MakeTable<EcNistP384>("ecdsa-sha2-nistp384");
const KeyAlgorithm kEcdsaNistP521Algorithm = MakeTable<EcNistP521>("ecdsa-sha2-nistp521");
