// The notification step every agent request passes.
#include "pageant_window.h"

// Balloons and the locked-workspace prompt go here; until they do, every
// request goes on to be answered.
BOOL CPageantWnd::NotifyRequest(const char*, const char*) { return 1; }
