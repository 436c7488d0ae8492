// Agent requests of the Windows channel (WM_COPYDATA).
#include "pageant_window.h"

// The request path goes here; until it does, every request is refused
// silently, as any request the agent does not answer.
BOOL CPageantWnd::OnCopyData(HWND, COPYDATASTRUCT*) { return 0; }
