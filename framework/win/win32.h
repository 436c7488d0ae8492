// The Windows headers in the one order that works with Winsock.
#ifndef KEYFERRY_FRAMEWORK_WIN_WIN32_H
#define KEYFERRY_FRAMEWORK_WIN_WIN32_H

#include <winsock2.h>
#include <windows.h>

#endif
