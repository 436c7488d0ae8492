// The "&Show Keys" command.
#include "agent/agent_core.h"
#include "plugin/agent_plugin.h"
#include "framework/base/cstring.h"
#include "plugin/host_globals.h"
#include "plugin/view_keys_dialog.h"

void CAgentPlugin::ShowKeyList() {
    // A snapshot: the dialog does not follow later changes of the agent.
    CStringArray lines;
    GetAgentCore()->BuildKeyListText(lines);
    CViewKeysDlg dialog(g_hostApi ? g_hostApi->MainWindow() : nullptr, &lines);
    dialog.DoModal();
}
