// The "&Show Keys" command.
#include "agent_core.h"
#include "agent_plugin.h"
#include "cstring.h"
#include "host_globals.h"
#include "view_keys_dialog.h"

void CAgentPlugin::ShowKeyList() {
    // A snapshot: the dialog does not follow later changes of the agent.
    CStringArray lines;
    GetAgentCore()->BuildKeyListText(lines);
    CViewKeysDlg dialog(g_hostApi ? g_hostApi->MainWindow() : nullptr, &lines);
    dialog.DoModal();
}
