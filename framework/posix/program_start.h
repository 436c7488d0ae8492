// The first steps of keyferry-agent and keyferry-bridge, before they open
// anything: descriptors 0, 1 and 2 in place, and room for many clients.
#ifndef KEYFERRY_FRAMEWORK_POSIX_PROGRAM_START_H
#define KEYFERRY_FRAMEWORK_POSIX_PROGRAM_START_H

// Opens /dev/null on each of standard input, output and error that is
// closed (a service manager or "cmd <&- >&-" can start us so), so that no
// pipe or socket opened later takes one of those numbers: output meant for
// the user would go into it, and detaching would overwrite it. False when
// one stays closed (then nothing should be opened).
bool OpenStandardDescriptors();

// Raises the soft limit on open descriptors to the hard one, so that as many
// clients are served as the system lets us have. Nothing changes when the
// limit cannot be raised; the servers cope with running out either way.
void RaiseDescriptorLimit();

#endif
