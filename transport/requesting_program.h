// Finding the program behind an agent request: for the Windows channel by
// the file mapping it named, for the socket channel by its process ID.
// Runs on the agent thread only.
#ifndef KEYFERRY_TRANSPORT_REQUESTING_PROGRAM_H
#define KEYFERRY_TRANSPORT_REQUESTING_PROGRAM_H

#include "framework/base/cstring.h"
#include "framework/win/win32.h"

// Nonzero when the full path of the program holding a section whose object
// name ends with mappingName was found; programPath then holds it. Left
// unchanged when nothing matches or the matching holder cannot be opened,
// emptied when it opens but its path cannot be read.
BOOL FindRequestingProgram(const char* mappingName, CString& programPath);
// Nonzero when a process holding a section whose object name ends with
// mappingName was found; processId then holds its id (else unchanged).
BOOL FindRequestingProcess(const char* mappingName, DWORD& processId);
// Nonzero when the main module's path of processId was read into
// programPath; on failure to open the process programPath is unchanged.
BOOL GetProcessProgramPath(DWORD processId, CString& programPath);
// Nonzero when the creation time of processId (FILETIME units) was read
// into startTime: with the id, it tells a running process from a later one
// that got the same id.
BOOL GetProcessStartTime(DWORD processId, unsigned long long& startTime);

#endif
