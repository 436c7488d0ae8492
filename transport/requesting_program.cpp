// Finding the program behind an agent request.
#include "requesting_program.h"

// The system handle table walk goes here; until it does, no program is found
// and balloons name none.
BOOL FindRequestingProgram(const char*, CString&) { return 0; }
BOOL GetProcessProgramPath(DWORD, CString&) { return 0; }
