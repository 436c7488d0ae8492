// The SSH-2 identity list as one connection sees it: without the keys
// whose destination constraint keeps them from it.
#include "agent/agent_core.h"
#include "agent/destination_constraint.h"
#include "agent/user_key.h"

unsigned char* CAgentCore::BuildSsh2IdentityList(int* length, const CAgentConnection& connection) {
    bool hidden = false;
    const int count = CountedTreeCount(m_ssh2Keys);
    for (int i = 0; i < count && !hidden; ++i) {
        const UserKey* key = static_cast<const UserKey*>(CountedTreeElementAt(m_ssh2Keys, i));
        hidden = key->destination && !DestinationPermitsListing(*key->destination, connection);
    }
    if (!hidden) return BuildSsh2IdentityList(length);
    // The keys it may see, in a tree that borrows them from the store while
    // the list is built from it in the store's place (under m_lock).
    CountedTree* visible = CreateCountedTree(CompareSsh2Keys);
    for (int i = 0; i < count; ++i) {
        UserKey* key = static_cast<UserKey*>(CountedTreeElementAt(m_ssh2Keys, i));
        if (!key->destination || DestinationPermitsListing(*key->destination, connection))
            CountedTreeAdd(visible, key);
    }
    CountedTree* held = m_ssh2Keys;
    m_ssh2Keys = visible;
    unsigned char* list = BuildSsh2IdentityList(length);
    m_ssh2Keys = held;
    FreeCountedTree(visible);  // the keys stay the store's
    return list;
}
