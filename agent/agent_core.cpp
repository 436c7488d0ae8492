#include "agent/agent_core.h"

#include <new>

#include "framework/base/memory.h"
#include "agent/ssh1_keys.h"
#include "agent/user_key.h"

CAgentCore::CAgentCore()
    : m_ssh2Keys(CreateCountedTree(CompareSsh2Keys)), m_ssh1Keys(CreateCountedTree(CompareSsh1Keys)) {}

CAgentCore* GetAgentCore() {
    // A function-local static is initialised exactly once, also under
    // concurrent first calls. The object is never destroyed, so it stays
    // usable by threads still running at process exit.
    static CAgentCore* const core = new (AllocArray(1, sizeof(CAgentCore))) CAgentCore();
    return core;
}

void CAgentCore::RemoveAllSsh2Keys() {
    while (UserKey* key = static_cast<UserKey*>(CountedTreeElementAt(m_ssh2Keys, 0))) {
        CountedTreeDelete(m_ssh2Keys, key);
        DestroyUserKey(key);
    }
}

void CAgentCore::RemoveAllKeys() {
    CSingleLock lock(m_lock);
    RemoveAllSsh1Keys();
    RemoveAllSsh2Keys();
}

void CAgentCore::SwapKeys(CAgentCore& staged) {
    if (&staged == this) return;
    CSingleLock lock(m_lock);
    CSingleLock stagedLock(staged.m_lock);
    CountedTree* ssh2 = m_ssh2Keys;
    CountedTree* ssh1 = m_ssh1Keys;
    m_ssh2Keys = staged.m_ssh2Keys;
    m_ssh1Keys = staged.m_ssh1Keys;
    staged.m_ssh2Keys = ssh2;
    staged.m_ssh1Keys = ssh1;
}

CStagedKeys::CStagedKeys() : m_core(new (AllocArray(1, sizeof(CAgentCore))) CAgentCore()) {}

CStagedKeys::~CStagedKeys() {
    m_core->RemoveAllKeys();
    FreeCountedTree(m_core->m_ssh2Keys);
    FreeCountedTree(m_core->m_ssh1Keys);
    m_core->~CAgentCore();
    FreeMemory(m_core);
}
