// The constant table of one SSH-2 key algorithm (KeyAlgorithm): the
// operations every algorithm offers on its own key data, which the key
// store and the key-file readers use without knowing the algorithm.
#ifndef KEYFERRY_PUBKEY_KEY_ALGORITHM_H
#define KEYFERRY_PUBKEY_KEY_ALGORITHM_H

struct WireCursor;

// The digest a signature is asked for. kDefaultHash is the algorithm's own
// signature ("ssh-rsa" is over SHA-1); the SHA-2 choices make an "ssh-rsa"
// key sign as "rsa-sha2-256" or "rsa-sha2-512".
enum SignatureHash {
    kDefaultHash,
    kSha256Hash,
    kSha512Hash,
};

// Operations of one key algorithm; one constant table per algorithm. Every
// returned byte array and text is a new allocation (memory.h) that the caller
// frees with FreeMemory; key data is released with freeKey.
struct KeyAlgorithm {
    // Public blob -> new key data holding the public part, or null.
    void* (*fromPublicBlob)(const unsigned char* blob, int length);
    // Releases key data completely (numbers wiped).
    void (*freeKey)(void* key);
    // New text with the public numbers in hexadecimal.
    char* (*formatHex)(void* key);
    // New public blob; its length in *length.
    unsigned char* (*publicBlob)(void* key, int* length);
    // New private blob; its length in *length.
    unsigned char* (*privateBlob)(void* key, int* length);
    // Public and private blobs -> new complete key data, or null.
    void* (*createKey)(const unsigned char* publicBlob, int publicLength,
                       const unsigned char* privateBlob, int privateLength);
    // Reads the key fields of an agent add request at the cursor, advances it;
    // new complete key data, or null.
    void* (*fromAgentFields)(WireCursor* cursor);
    // Writes the agent key fields into out (capacity bytes); the byte count.
    int (*toAgentFields)(void* key, unsigned char* out, int capacity);
    // Key size in bits from a public blob, or -1.
    int (*publicBlobBits)(const unsigned char* blob, int length);
    // New text: name, bit count, MD5 fingerprint.
    char* (*fingerprint)(void* key);
    // Nonzero when the signature blob is valid for data.
    int (*verifySignature)(void* key, const unsigned char* signature, int signatureLength,
                           const unsigned char* data, int dataLength);
    // New signature blob over data with the digest asked for; its length in
    // *length. kDefaultHash gives the algorithm's own signature; an
    // algorithm with one signature form (all but RSA) gives it for any
    // hash. Null when the key cannot sign.
    unsigned char* (*sign)(void* key, const unsigned char* data, int dataLength, SignatureHash hash, int* length);
    const char* name;  // "ssh-rsa", "ssh-dss", "ssh-ed25519", ...
    // The key type as ssh-keygen -l shows it in parentheses: "RSA", "DSA",
    // "ECDSA", "ED25519"; a certificate's with "-CERT" after it.
    const char* label;
};

#endif
