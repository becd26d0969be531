// The module's application object and the state every process that loads
// the module has of its own.
#pragma once

#include "afx/app.h"
#include "platform/machine/machine.h"
#include "utilities/common/debug_trace.h"

class CShellHookApp : public CWinApp {
 public:
  CShellHookApp() = default;

  DECLARE_MESSAGE_MAP()
};

// Live CShellExtClassFactory and CShellExt objects of the calling process.
extern machine::ProcessLocal<LONG> DllObjectCount;

// Made when a process first loads the module, gone when it frees it.
CShellHookApp* ShellHookApp();
// The module every string is loaded from.
HINSTANCE ShellHookInstance();

// The module's entry, called by the loader.
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

