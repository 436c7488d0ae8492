#include "framework/win/module_state.h"

// The linker's symbol for the start of the image this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {
thread_local AfxModuleState* t_moduleState = nullptr;
}

AfxModuleState* AfxGetStaticModuleState() {
    static AfxModuleState state = {reinterpret_cast<HINSTANCE>(&__ImageBase),
                                   reinterpret_cast<HINSTANCE>(&__ImageBase)};
    return &state;
}

AfxModuleState* AfxGetModuleState() { return t_moduleState ? t_moduleState : AfxGetStaticModuleState(); }

HINSTANCE AfxGetInstanceHandle() { return AfxGetModuleState()->instance; }

HINSTANCE AfxGetResourceHandle() { return AfxGetModuleState()->resources; }

CModuleStateGuard::CModuleStateGuard(AfxModuleState* state) : m_previous(t_moduleState) { t_moduleState = state; }

CModuleStateGuard::~CModuleStateGuard() { t_moduleState = m_previous; }
