// SendAll: writes all of data to a connected socket, going on after
// interruptions and partial writes; MSG_NOSIGNAL, so a peer that has gone
// gives false instead of SIGPIPE. False on any failure (some of the bytes
// may have gone out).
#ifndef KEYFERRY_TOOLS_KEYFERRY_BRIDGE_SEND_ALL_H
#define KEYFERRY_TOOLS_KEYFERRY_BRIDGE_SEND_ALL_H

#include <cstddef>

bool SendAll(int fd, const unsigned char* data, size_t length);

#endif
