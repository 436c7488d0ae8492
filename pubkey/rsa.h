// RSA keys: the record of an "ssh-rsa" key and of an SSH-1 key, the SSH-1
// public forms and fingerprint, the private-key operation, the consistency
// check and the "ssh-rsa" key algorithm.
//
// Numbers read from the wire (GetMpintUnsigned, BignumReadSsh1) are in
// normal form: their top word is non-zero unless the value is zero. The
// operations below rely on that for every number they use as a modulus and
// refuse a key whose n, p or q is not above 1.
#ifndef KEYFERRY_PUBKEY_RSA_H
#define KEYFERRY_PUBKEY_RSA_H

#include <cstdint>

#include "pubkey/bignum.h"
#include "pubkey/key_algorithm.h"

// A new record is all zero/null; it owns its numbers and its comment.
struct RsaKey {
    int32_t bits;          // as stored with an SSH-1 key; 0 for SSH-2 keys
    int32_t modulusBytes;  // byte count of n as read from an SSH-1 structure
    Bignum modulus;
    Bignum exponent;
    Bignum privateExponent;  // null for a public-only key
    Bignum p;                // after RsaCheckKey: the larger prime
    Bignum q;                // after RsaCheckKey: the smaller prime
    Bignum iqmp;             // q^-1 mod p
    char* comment;           // SSH-1 keys only
    bool confirmUse;         // SSH-1 keys only: the user is asked before every use
    // Made by the first private operation, released with the numbers
    // (ReleaseRsaKeyFields) and by RsaCheckKey; never copied between
    // records.
    struct RsaPrivateState* privateState;
};

// Field order of the SSH-1 public key form being read.
enum RsaSsh1Order {
    kRsaExponentFirst,  // the agent's remove-key message
    kRsaModulusFirst,   // SSH-1 key files and the agent's add-key message
};

// The "ssh-rsa" key algorithm; its key data is an RsaKey.
extern const KeyAlgorithm kSshRsaAlgorithm;
constexpr char kSshRsaName[] = "ssh-rsa";

// Reads the SSH-1 public key form at data (length bytes): uint32 bit count,
// then exponent and modulus as SSH-1 integers in the given order. Returns
// the bytes consumed, or -1 when the form is truncated. With key non-null
// (its modulus and exponent null on entry) it stores bits, exponent,
// modulus and modulusBytes (the modulus's value bytes) and also refuses a
// modulus of zero and any number of more than 65535 bits (the SSH-1 form
// cannot carry it back out); numbers stored before a failure stay in the
// key for the caller to release with it. Never reads outside the length.
int32_t ReadSsh1PublicKey(const unsigned char* data, int32_t length, RsaKey* key, RsaSsh1Order order);

// New array (FreeMemory) holding uint32 bit length of n (counted from the
// number), SSH-1 integer e, SSH-1 integer n; its size in *length. The key's
// modulus and exponent must be present and below 65536 bits
// (ReadSsh1PublicKey guarantees it).
unsigned char* Ssh1PublicBlob(const RsaKey* key, int32_t* length);

// The length of the SSH-1 public key form at data (4 bytes and two SSH-1
// integers, all within length bytes), or -1. Allocates nothing.
int32_t Ssh1PublicBlobLength(const unsigned char* data, int32_t length);

// Writes "<bits> xx:xx:...:xx" (MD5 of the modulus bytes then the exponent
// bytes), then " <comment>" when the key has one and there is room, into
// buffer, at most capacity - 1 characters and a terminating zero. A
// capacity below 1 writes nothing. modulus and exponent must be present.
void Ssh1Fingerprint(const RsaKey* key, char* buffer, int32_t capacity);

// The SHA-256 fingerprint (pubkey/key_text.h) of an SSH-1 key: SHA-256 of
// the bytes its MD5 fingerprint covers (the modulus, then the exponent,
// each big-endian without leading zeros), as OpenSSH printed it for SSH-1
// keys. 50 characters and a terminating zero into out.
void Ssh1Sha256Fingerprint(const RsaKey* key, char out[51]);

// The fixed 26-character text that starts every blinding digest (hashed
// without its terminating zero).
extern const char kRsaBlindingLabel[27];

// New Bignum: input^d mod n, computed by the Chinese remainder theorem
// under a blinding pair (r^e, r^-1). Returns null, and computes nothing,
// for a key that lacks any of n, e, d, p, q, iqmp or whose n, p or q is
// not above 1; also null if no blinding factor turns up within a bounded
// number of candidates (for a real key that chance is below 2^-200). For a
// key whose numbers are inconsistent the result is meaningless but the
// operation stays within every Bignum precondition. input is not changed.
//
// The blinding, and what varies with what: the first operation on a key
// record draws r from SHA-512 over d and that first input (the stream of
// kRsaBlindingLabel), inverts it mod n by Euclid (variable time, once per
// record) and keeps the pair in key->privateState with both primes'
// contexts, d mod (p - 1), d mod (q - 1) and iqmp in form. Every operation
// then uses the kept pair and squares both halves of it (constant time):
// the k-th operation on a record (from 0) is blinded by r^(2^k), which
// depends on d, the record's first input and k, never on the present
// input, and is unknown without d. An operation that finds the pair in use
// by another thread makes a state of its own from d and its own input, as
// the first one does, and releases it after; a record whose p, q, d or
// iqmp were replaced since gets a new kept state (RsaCheckKey drops it
// itself). The result is the same number whatever the factor.
//
// Constant time in p, q, d and iqmp (bignum.h, "Constant time", lists the
// steps that are not): each half raises the blinded input to d mod
// (prime - 1) with BignumPowModSecret's method, blinding and unblinding
// within that prime's Montgomery form, and Garner's recombination
// b + q ((a - b) iqmp mod p) takes no comparison or division. L = Ln, not
// trimmed (the result may be secret: the SSH-1 challenge answer). For p
// or q even (no RSA key) the numbers are meaningless, the accesses within
// bounds. One key record may be used from several threads at once.
Bignum RsaPrivateOperation(const BignumWord* input, const RsaKey* key);

// The consistency check: p * q = n, e * d = 1 mod (p - 1) and mod (q - 1),
// then with p <= q the primes are exchanged and iqmp recomputed as
// q^-1 mod p, and finally iqmp * q = 1 mod p. Returns false at the first
// failing step, and at once when a number is missing, p or q is not above
// 1, or n is longer than kMaxKeyModulusBits (key_numbers.h). Its cost
// follows the modulus's length, whatever the length of e, d and iqmp. May
// exchange p and q and replace iqmp (iqmp may be null after a failed
// recomputation); the caller releases a refused key.
bool RsaCheckKey(RsaKey* key);

// New "ssh-rsa" signature blob (PKCS #1 v1.5 over SHA-1) of data, in the
// form of RsaSignatureBlob; its size in *length. Null when the key cannot
// sign: a modulus under 297 bits (the padding does not fit) or a key
// RsaPrivateOperation refuses.
unsigned char* RsaSign(const RsaKey* key, const unsigned char* data, int32_t dataLength, int32_t* length);

// The signature for a digest choice: with kSha256Hash a new "rsa-sha2-256"
// blob, with kSha512Hash a new "rsa-sha2-512" blob (PKCS #1 v1.5 over
// SHA-256 or SHA-512); otherwise exactly RsaSign's "ssh-rsa" blob. Its size
// in *length. Null when the key cannot sign, and for a modulus too short for
// the digest's padding (SHA-256 needs 62 bytes, SHA-512 94).
unsigned char* RsaSignWithHash(const RsaKey* key, const unsigned char* data, int32_t dataLength, SignatureHash hash,
                               int32_t* length);

// A PKCS #1 v1.5 signature method: the signature blob's name, the DER
// DigestInfo prefix of its digest, the digest's length, and the fewest
// 0xff padding bytes it signs with ("ssh-rsa" has always taken none, the
// SHA-2 methods take the 8 that PKCS #1 demands).
struct RsaPkcs1Method {
    const char* name;
    const unsigned char* digestInfo;
    int32_t digestInfoLength;
    int32_t digestLength;
    int32_t minimumPadding;
};
extern const RsaPkcs1Method kRsaSha1Method;    // "ssh-rsa"
extern const RsaPkcs1Method kRsaSha256Method;  // "rsa-sha2-256"
extern const RsaPkcs1Method kRsaSha512Method;  // "rsa-sha2-512"

// New Bignum: the encoded message 00 01 ff..ff 00 DigestInfo digest, as
// long as the modulus (ceil(bits / 8) bytes; the leading zero keeps it
// below the modulus). Null when fewer 0xff bytes than the method's minimum
// fit. digest holds the method's digest length; modulus is non-null.
Bignum RsaPkcs1Message(const BignumWord* modulus, const RsaPkcs1Method& method, const unsigned char* digest);

// New signature blob (RsaSignatureBlob, named after the method) of the
// digest; its size in *length. Null when the message does not fit the
// modulus or RsaPrivateOperation refuses the key.
unsigned char* RsaSignDigest(const RsaKey* key, const RsaPkcs1Method& method, const unsigned char* digest,
                             int32_t* length);

// New signature blob of every RSA signature method: string name, then
// string s with s written as exactly the modulus's byte length, most
// significant first (leading zero bytes kept). s must be below the modulus.
// Its size in *length.
unsigned char* RsaSignatureBlob(const char* name, const BignumWord* s, const BignumWord* modulus,
                                int32_t* length);

// True when signature is a valid "ssh-rsa" signature blob of data under
// the key's n and e. A modulus under 297 bits, or s >= n, gives false.
bool RsaVerifySignature(const RsaKey* key, const unsigned char* signature, int32_t signatureLength,
                        const unsigned char* data, int32_t dataLength);

// Releases every non-null number and the comment and sets them to null;
// the record itself stays. Null does nothing.
void ReleaseRsaKeyFields(RsaKey* key);

// ReleaseRsaKeyFields, then frees the record. Null does nothing.
void ReleaseRsaKey(RsaKey* key);

#endif
