// The records of the key store that the key algorithms fill in: an SSH-2 key
// (UserKey), the constant table of one key algorithm (KeyAlgorithm) and the
// blob probe used for lookups (KeyBlobRef). Types only, so that pubkey/ can
// define the two algorithm tables without linking the agent.
#ifndef KEYFERRY_AGENT_KEY_TYPES_H
#define KEYFERRY_AGENT_KEY_TYPES_H

struct WireCursor;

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
    // New signature blob over data; its length in *length. Null when the key
    // cannot sign.
    unsigned char* (*sign)(void* key, const unsigned char* data, int dataLength, int* length);
    const char* name;        // "ssh-rsa" or "ssh-dss"
    const char* keyTypeTag;  // "rsa2" or "dss"
    // Like sign, for the flags word of an agent sign request: flags the
    // algorithm does not know give exactly what sign gives. Null when the
    // algorithm has no flags; sign is used then.
    unsigned char* (*signWithFlags)(void* key, const unsigned char* data, int dataLength, unsigned flags,
                                    int* length);
};

// Flags of an agent sign request that ask an "ssh-rsa" key for a SHA-2
// signature ("rsa-sha2-256" takes precedence when both are set).
constexpr unsigned kAgentRsaSha2_256 = 2;
constexpr unsigned kAgentRsaSha2_512 = 4;

// An SSH-2 key held by the agent. A record in a key list belongs to the list.
struct UserKey {
    const KeyAlgorithm* algorithm;  // not owned
    void* keyData;                  // owned, released with algorithm->freeKey
    char* comment;                  // owned, zero-terminated
};

// An SSH-1 key held by the agent: a bare RSA key record (pubkey/rsa.h).
struct RsaKey;

// The outcome of adding a key to one of the key lists.
enum KeyAddResult {
    kKeyAdded,
    kKeyAlreadyHeld,  // an equal key is held: same public blob (SSH-2), same modulus (SSH-1)
    kKeyListFull,     // with the key, the list's identity list would not fit one reply
};

// A public-key blob inside a request; a lookup probe only.
struct KeyBlobRef {
    const unsigned char* data;
    int length;
};

#endif
