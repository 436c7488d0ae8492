// Module state: which module's instance handle the framework uses on this
// thread for window classes and dialog templates.
//
// The framework is linked statically into each binary (the plug-in DLL, the
// test programs), so each binary has its own static state naming itself.
// Code entered from another module (the host calling into the plug-in)
// switches its own state in with CModuleStateGuard for the duration of the
// call; threads started by CWinThread inherit the creator's state.
#ifndef KEYFERRY_FRAMEWORK_WIN_MODULE_STATE_H
#define KEYFERRY_FRAMEWORK_WIN_MODULE_STATE_H

#include "framework/win/win32.h"

struct AfxModuleState {
    HINSTANCE instance;   // registers window classes
    HINSTANCE resources;  // dialog templates, icons
};

// The state of the binary this framework copy is linked into.
AfxModuleState* AfxGetStaticModuleState();
// The calling thread's current state (the static one unless switched).
AfxModuleState* AfxGetModuleState();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// Switches the calling thread to state for the guard's lifetime; restores
// the previous one when it ends. Guards nest.
class CModuleStateGuard {
public:
    explicit CModuleStateGuard(AfxModuleState* state);
    ~CModuleStateGuard();
    CModuleStateGuard(const CModuleStateGuard&) = delete;
    CModuleStateGuard& operator=(const CModuleStateGuard&) = delete;

private:
    AfxModuleState* m_previous;
};

// What each entry point from the host starts with.
#define AFX_MANAGE_STATE(state) CModuleStateGuard afxModuleStateGuard_(state)

#endif
