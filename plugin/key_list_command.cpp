// The "&Show Keys" command.
#include "agent_plugin.h"

// The key list dialog goes here; until it does, the command shows nothing.
void CAgentPlugin::ShowKeyList() {}
