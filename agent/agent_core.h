// CAgentCore: the agent proper. One instance per process (GetAgentCore),
// holding the keys the agent offers in sorted lists and the lock that guards
// them; a reload builds its new keys in a CStagedKeys core beside it. Every reader and writer of the lists holds m_lock for the whole of its
// work, but for the making of a signature (see AnswerRequest); the lock is
// recursive, so a holder may call back into the core.
#ifndef KEYFERRY_AGENT_AGENT_CORE_H
#define KEYFERRY_AGENT_AGENT_CORE_H

#include "agent/agent_connection.h"
#include "agent/counted_tree.h"
#include "framework/base/critical_section.h"
#include "framework/base/cstring.h"
#include "agent/key_constraints.h"
#include "agent/key_types.h"
#include "pubkey/wire_cursor.h"

class CStringArray;

// The size of an agent message buffer on the Windows channel (the client's
// mapping, as PuTTY makes it) and the buffer of callers with no larger need.
constexpr int kAgentMaxMessageLength = 8192;
// The longest message, length field included, on the stream channels (the
// Unix socket, the Cygwin/MSYS emulation, the Windows OpenSSH pipe): what
// OpenSSH's clients take. The key store keeps every identity list within it;
// a channel whose buffer is smaller refuses a longer list on its own.
constexpr int kAgentMaxStreamMessageLength = 256 * 1024;

// Why CAgentCore::AddKeyFile did not give a held key, for a caller that
// words its own message (the plug-in's box, keyferry-agent's line).
enum KeyFileFailure {
    kKeyFileLoaded,           // none: the key is held (added now or before)
    kKeyFileNotAKeyFile,      // "Wrong key format", or its public part unreadable
    kKeyFileNoPassphrase,     // encrypted, and the passphrase given is empty: not tried
    kKeyFileWrongPassphrase,  // tried once with the passphrase given
    kKeyFileDamaged,          // malformed, MAC failed, key material refused
    kKeyFileBeyondLimits,     // a version 3 file's Argon2 parameters beyond the caps
    kKeyFileOutOfMemory,      // within them, but Argon2's memory could not be had
    kKeyFileNotTaken,         // read, but the key store would not take it
    kKeyFileListFull,         // read, but the identity list would then be too long for one reply
};
struct KeyFileOutcome {
    KeyFileFailure failure = kKeyFileLoaded;
    // The reason in words, empty when loaded or for "Wrong key format":
    // the key-file reader's error text (key_file_errors.h: "wrong
    // passphrase", "MAC failed", "its Argon2-Memory is above the limit of
    // 262144 KiB (256 MiB)", ...), "the key is encrypted and no passphrase
    // was given", "not enough memory for its Argon2 parameters: 256 MiB",
    // or the store's message.
    CString reason;
};

// The longest line of the key list text.
constexpr int kKeyListLineMax = 511;

// Whether the user has allowed the request being answered to use a key that
// asks before use (UserKey::confirmUse, RsaKey::confirmUse). Without that, a
// sign request or SSH-1 challenge for such a key is refused: a channel that
// does not ask never uses it silently.
enum KeyUseApproval { kUseNotApproved, kUseApproved };

// The key a request would use, as a confirmation names it.
struct KeyUseSubject {
    CString comment;      // up to its first zero byte (control characters kept)
    CString fingerprint;  // "SHA256:..." as ssh-add -l shows it; a certificate's is its certified key's
    CString keyType;      // the algorithm name ("ssh-ed25519", a certificate's type name), "ssh1" for SSH-1
};

class CAgentCore {
public:
    // Answers the one request at the start of buffer and writes the reply
    // over it, from buffer[0]; returns the reply's length, length field
    // included. capacity is the number of bytes of buffer that may be read
    // and written: no byte outside [buffer, buffer + capacity) is touched. A
    // request whose declared length reaches beyond capacity, and a reply that
    // would not fit in it, get the failure reply (00 00 00 01 05, result 5).
    // With capacity < 5 (or a null buffer) not even that fits: nothing is
    // read or written and the result is -1. After an add request (type 7 or
    // 17), whatever its outcome, the bytes behind the five-byte reply up to
    // the message end (or up to capacity when the message reaches past it)
    // are zero: they carried private key fields. Holds m_lock throughout,
    // except while an SSH-2 signature is made: its key is found and checked
    // under m_lock, which is then given up (the key kept alive, user_key.h)
    // so that several threads sign at once; a key removed meanwhile
    // finishes the signature it began.
    // Also type 25 and SSH-1 type 24 (constrained adds: key_constraints.h;
    // the lifetime constraint only when SetLifetimeKeeper said someone keeps
    // it, and never for SSH-1 keys), and a key that is held already takes
    // the new comment and constraints (SSH-2 types 17 and 25, SSH-1 7 and
    // 24) instead of being refused. A sign request (13) or challenge (3)
    // for a key that asks before use is refused unless approval says the
    // user allowed it (RequestNeedsConfirmation tells which requests).
    int AnswerRequest(unsigned char* buffer, int capacity, KeyUseApproval approval = kUseNotApproved);
    // The same for a request that came over connection, whose session
    // bindings (session-bind@openssh.com) it records and checks keys with
    // destination constraints against: such a key is listed and signs only
    // where its constraint lets it. The one above answers as for a request
    // without a connection (a WM_COPYDATA request's case): nothing is bound,
    // and a bind gets SSH_AGENT_EXTENSION_FAILURE.
    int AnswerRequest(unsigned char* buffer, int capacity, CAgentConnection& connection,
                      KeyUseApproval approval = kUseNotApproved);

    // For a whole request (framing included, length bytes of it readable):
    // true when it is a sign request (13) or SSH-1 challenge (3) for a held
    // key that asks before use, with that key described in *subject (when
    // not null). False for every other request, key or malformed bytes.
    // Holds m_lock while it looks; the answer may differ by the time the
    // request is answered (AnswerRequest then refuses an unapproved use).
    bool RequestNeedsConfirmation(const unsigned char* request, int length, KeyUseSubject* subject);

    // Makes every key held now (both lists) ask before use: the plug-in's
    // setting for the database's keys, applied to a staged core before the
    // swap. Under m_lock.
    void RequireConfirmationOfAllKeys();

    // Whether the owner of this core removes keys whose lifetime runs out
    // (keyferry-agent's front end does, on its timer). Without a keeper a
    // lifetime constraint refuses the add: a key that would outlive the
    // lifetime its client asked for is not taken. Off at the start.
    void SetLifetimeKeeper(bool present) { m_lifetimeKeeper = present; }

    // The SSH-2 identity list body: uint32 count, then per key in list order
    // string public blob, string comment (the text up to its first zero
    // byte). A new allocation owned by the caller; its length goes to *length
    // when length is non-null. Does not take m_lock: the caller holds it.
    unsigned char* BuildSsh2IdentityList(int* length);
    // The same without the keys whose destination constraint does not let
    // them be used on connection.
    unsigned char* BuildSsh2IdentityList(int* length, const CAgentConnection& connection);

    // Adds a key to m_ssh2Keys (a UserKey) or m_ssh1Keys (an RsaKey with its
    // comment) unless an equal key is held or the list's identity list body
    // would then be longer than an identity-list reply can carry
    // (kAgentMaxStreamMessageLength with the five-byte header): every add
    // refused so keeps every list request answerable on a stream channel. On kKeyAdded the list owns the
    // key; otherwise the list is unchanged and the caller destroys the key.
    // The caller holds m_lock.
    KeyAddResult AddSsh2Key(UserKey* key);
    KeyAddResult AddSsh1Key(RsaKey* key);

    // As AddSsh2Key and AddSsh1Key with constraints, for a client's add: a
    // new key takes the constraints and is added; a key equal to one held is
    // not added but the held key takes its comment and the constraints
    // (kKeyReplaced: the caller destroys key, which now has the held key's
    // old comment), unless the new comment makes the list too long
    // (kKeyListFull, nothing changed). The caller holds m_lock.
    KeyAddResult AddOrReplaceSsh2Key(UserKey* key, const KeyConstraints& constraints);
    KeyAddResult AddOrReplaceSsh1Key(RsaKey* key, const KeyConstraints& constraints);

    // Under m_lock, removes and destroys every key of the lists.
    void RemoveAllKeys();

    // Exchanges the key lists of this core and staged (a CStagedKeys core),
    // holding m_lock and then staged's lock: a request sees the whole set
    // before or the whole set after, never a part. staged then holds the
    // keys that were served, for its owner to destroy outside m_lock.
    void SwapKeys(CAgentCore& staged);

    // The SSH-1 identity list body: uint32 count, then per key in list order
    // the SSH-1 public key form (uint32 bit count of n, SSH-1 integers e and
    // n), uint32 comment length, the comment up to its first zero byte. A
    // new allocation owned by the caller; its length goes to *length when
    // length is non-null. Does not take m_lock: the caller holds it.
    unsigned char* BuildSsh1IdentityList(int* length);

    // Who shows the format warning box of a version 1 PPK file to
    // AddKeyFile: AddKeyFile itself, before the private part is read (not
    // for a key already held), or its caller, who warns as it sees fit.
    enum Version1Warning { kShowVersion1Warning, kCallerWarnsOfVersion1 };

    // Adds the key of one key file (PPK or SSH-1; defined with the key-file
    // readers in keyfiles/, so the core does not depend on them). Takes
    // m_lock only to look for the key among those held and to add it: the
    // file is read, its passphrase tried and its key derived (Argon2 for a
    // version 3 PPK, which can take a second) with the lock free, so
    // requests keep being answered meanwhile. Nonzero when the key is held afterwards
    // (added now, or already held: then the private part is not read);
    // otherwise zero with the message in message, the store unchanged. data is
    // only read; passphrase is zero-terminated text of any length.
    // The private part is tried once, with the passphrase given; an
    // encrypted file and an empty passphrase are not tried at all. Not
    // enough memory for a version 3 file's Argon2 is that file's failure.
    // outcome (when given) receives the failure's kind and reason; warning
    // says who warns of a version 1 file.
    int AddKeyFile(const unsigned char* data, int length, const char* passphrase, CString& message);
    int AddKeyFile(const unsigned char* data, int length, const char* passphrase, CString& message,
                   KeyFileOutcome* outcome, Version1Warning warning = kShowVersion1Warning);

    // Appends one line of text per held key to lines: first the SSH-1 keys,
    // then the SSH-2 keys, each in list order. SSH-1: "ssh1", bit count,
    // MD5 fingerprint, SHA-256 fingerprint and (when there is one) comment;
    // SSH-2: algorithm name, bit count, MD5 fingerprint, SHA-256 fingerprint
    // ("SHA256:...", as ssh-add -l shows it) and comment; the fields
    // separated by tabs (blanks inside a comment stay), each line cut to
    // kKeyListLineMax characters. A certificate's line names its family
    // ("ssh-ed25519 cert"), gives the fingerprints of the certified key (as
    // its key's own line and ssh-add -l do) and puts the certificate before
    // the comment: 'valid until 2036-01-01 00:00; user certificate "KEY ID"
    // for PRINCIPALS; COMMENT', the validity as it stands at now (seconds
    // since 1970, UTC; the clock's when not given): "expired ...", "not
    // valid before ...". A key that asks before use (UserKey::confirmUse,
    // RsaKey::confirmUse) starts its last field with "asks before use"; a
    // key with a destination constraint (ssh-add -h) has "restricted to
    // HOPS" after a certificate's text, the hops as DestinationConstraintText
    // gives them; "; " between these and before the comment. Holds m_lock
    // while it reads the lists.
    void BuildKeyListText(CStringArray& lines);
    void BuildKeyListText(CStringArray& lines, uint64_t now);

    // For a whole SSH-2 sign request (framing included, length bytes of it
    // readable) whose key blob is that of a held certificate: true, with
    // the certificate's key id (control characters as '?') in *keyId. False
    // for any other request, key or malformed bytes. Holds m_lock while it
    // looks.
    bool SignRequestCertificate(const unsigned char* request, int length, CString* keyId);

    // For a whole request (framing included, length bytes of it readable):
    // true when it is a sign request for a held key whose destination
    // constraint refuses it on connection, so that nobody is asked about a
    // use that is refused anyway (AnswerRequest refuses it whatever is
    // asked). False for every other request. Holds m_lock while it looks.
    bool DestinationRefuses(const unsigned char* request, int length, const CAgentConnection& connection);

    CCriticalSection m_lock;
    CountedTree* m_ssh2Keys;  // of UserKey, ordered by CompareSsh2Keys; owns its records
    CountedTree* m_ssh1Keys;  // of RsaKey, ordered by CompareSsh1Keys; owns its records
    bool m_lifetimeKeeper = false;  // see SetLifetimeKeeper

private:
    CAgentCore();
    ~CAgentCore() = default;  // never destroyed: lives until the process ends
    CAgentCore(const CAgentCore&) = delete;
    CAgentCore& operator=(const CAgentCore&) = delete;

    // Takes the key at position 0 until the list is empty, destroying each.
    // The caller holds m_lock.
    void RemoveAllSsh2Keys();
    void RemoveAllSsh1Keys();  // the same for the SSH-1 list, with ReleaseRsaKey

    friend CAgentCore* GetAgentCore();
    friend class CStagedKeys;
    friend int AnswerSsh1Request(CAgentCore* core, unsigned char type, WireCursor* body, unsigned char* buffer,
                                 int capacity, KeyUseApproval approval);
};

// The process-wide agent, created with empty lists by the first call (once,
// even when the first calls come from several threads at the same time).
// Never null.
CAgentCore* GetAgentCore();

// A key store of its own that no request sees: a reload builds the new keys
// in it (AddKeyFile on Core(), so the same key twice is held once) and
// swaps them in whole (CAgentCore::SwapKeys). Destroying it destroys the
// keys it holds then: after a swap, the ones that were served before. Used
// by one thread at a time.
class CStagedKeys {
public:
    CStagedKeys();
    ~CStagedKeys();
    CStagedKeys(const CStagedKeys&) = delete;
    CStagedKeys& operator=(const CStagedKeys&) = delete;

    CAgentCore& Core() { return *m_core; }

private:
    CAgentCore* m_core;
};

#endif
