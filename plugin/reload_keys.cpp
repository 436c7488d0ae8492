// Keys from the open database's entries.
#include "agent_plugin.h"

// Loading the ".ppk" attachments of the open database goes here; until it
// does, the key store keeps whatever clients have added.
void CAgentPlugin::ReloadKeys() {}
