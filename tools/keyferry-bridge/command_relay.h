// keyferry-bridge --exec: each client served by a command of its own (in
// WSL2, a Windows program such as agent-request.exe --stdio, which reaches
// the plug-in where the Linux side cannot), the client's bytes on its
// standard input and its standard output back to the client.
#ifndef KEYFERRY_TOOLS_COMMAND_RELAY_H
#define KEYFERRY_TOOLS_COMMAND_RELAY_H

// Serves client through a new run of command (given to /bin/sh -c, so that
// it is written as in a shell), started in a process group of its own with
// only its standard descriptors. The first reply must come within
// setUpMilliseconds of the client's first bytes; a command that cannot be
// started, ends while its client is there, or does not answer in time is
// reported on standard error (program: the name to begin with), and only
// this client is closed. When the client leaves, the command's input ends;
// one that does not end soon after is killed, and it is reaped either way.
// Does not close client.
void RelayThroughCommand(int client, const char* command, int setUpMilliseconds, const char* program);

// Ends (SIGTERM to its process group) every command still running: at the
// bridge's own end, when its clients' threads end with it.
void EndRunningCommands();

#endif
