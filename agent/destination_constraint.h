// Destination constraints (the key constraint extension
// "restrict-destination-v00@openssh.com", as ssh-add -h makes it): a key
// that carries one may be used only along the hops it names, each hop from
// a host (or from this agent's own host) to a host given by its host keys,
// optionally only as a given user there. The agent checks every use against
// the session bindings of the connection the request came over
// (agent_connection.h).
//
// Wire form of the extension's data (after its name): one string holding
// the rules one after the other, each a string of: string from-hop, string
// to-hop, string reserved; each hop a string of: string user, string host
// name, string reserved, then keyspecs (string host key blob, byte is-CA)
// to the hop's end.
#ifndef KEYFERRY_AGENT_DESTINATION_CONSTRAINT_H
#define KEYFERRY_AGENT_DESTINATION_CONSTRAINT_H

#include <cstdint>

#include "agent/agent_connection.h"
#include "pubkey/wire_cursor.h"

// The constraint extension's name.
extern const char kRestrictDestinationName[];

// Bounds on what one constraint may hold; more is refused.
constexpr int kMaxDestinationRules = 64;
constexpr int kMaxHopHostKeys = 64;

struct HostKeySpec {
    unsigned char* blob;  // owned: a public key blob of an algorithm we read
    int32_t length;
    bool isCa;  // a certificate authority's key for host certificates
};

// One side of a hop. user and hostName are null when empty.
struct DestinationHop {
    char* user;
    char* hostName;
    HostKeySpec* keys;  // owned
    int keyCount;
};

// From from (no host name and no keys: this agent's own host) to to.
struct DestinationRule {
    DestinationHop from;
    DestinationHop to;
};

struct DestinationConstraint {
    DestinationRule* rules;  // owned
    int ruleCount;           // at least 1
};

// Reads the extension's data at *cursor (just after the name) and advances
// the cursor past it. Every rule must read whole: the from side without a
// user and with a host name exactly when it has host keys, the to side with
// a host name and at least one host key, every key blob a public key of an
// algorithm we read, within the bounds above. A new record
// (FreeDestinationConstraint), or null with *cursor unchanged.
DestinationConstraint* ReadDestinationConstraint(WireCursor* cursor);

void FreeDestinationConstraint(DestinationConstraint* constraint);

// A new copy of constraint (null for null).
DestinationConstraint* CopyDestinationConstraint(const DestinationConstraint* constraint);

// Whether a key with this constraint is listed on connection: always on a
// connection without bindings (a client on this host); otherwise every hop
// of the connection's chain must be one of the rules, and when the chain
// ends in a forwarding binding, some rule must lead on from its host.
bool DestinationPermitsListing(const DestinationConstraint& constraint, const CAgentConnection& connection);

// Whether the key (public blob keyBlob) with this constraint may sign data
// on connection: data must be a user-authentication request of method
// "publickey-hostbound-v00@openssh.com" for that key whose session
// identifier and host key are those of the connection's last binding, a
// binding for authentication; every hop of the chain must be one of the
// rules, the last for the request's user.
bool DestinationPermitsSignature(const DestinationConstraint& constraint, const CAgentConnection& connection,
                                 const unsigned char* keyBlob, int32_t keyBlobLength, const unsigned char* data,
                                 int32_t dataLength);

// "host1, host1>alice@host2" for the key list: the rules' hops by host name
// ("*" for a CA-only side without a name cannot occur: names are required).
// A new text (FreeMemory).
char* DestinationConstraintText(const DestinationConstraint& constraint);

#endif
