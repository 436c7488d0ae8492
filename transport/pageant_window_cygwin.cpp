// The Cygwin/MSYS socket emulation's start on the agent thread.
#include "pageant_window.h"

// The listener and its socket file go here; until they do, the emulation
// setting has no effect and only the Windows channel is offered.
void CPageantWnd::StartCygwinListener() {}
