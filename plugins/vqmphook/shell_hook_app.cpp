/*
 * Holds the state each process has of its own: the count of live COM objects and the application
 * object. DllMain makes that object on process attach and drops it on detach. In between,
 * ShellHookInstance returns the handle stored in it; otherwise it looks the module up by name.
 */
#include "plugins/vqmphook/shell_hook_app.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "plugins/vqmphook/vqmphook.h"
#include "utilities/common/debug_trace.h"

BEGIN_MESSAGE_MAP(CShellHookApp, CWinApp)
END_MESSAGE_MAP()

machine::ProcessLocal<LONG> DllObjectCount;

namespace {
machine::ProcessLocal<std::unique_ptr<CShellHookApp>> theApp;
}

CShellHookApp* ShellHookApp() { return theApp->get(); }

HINSTANCE ShellHookInstance() {
  CShellHookApp* app = ShellHookApp();
  return app ? app->m_hInstance : win32::moduleHandleFor(kVqmpHookFileName);
}

/* DllMain (vqmphook) */
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
  if (fdwReason == DLL_PROCESS_ATTACH) {
    *theApp = std::make_unique<CShellHookApp>();
    (*theApp)->m_hInstance = hinstDLL;
  } else if (fdwReason == DLL_PROCESS_DETACH) {
    theApp->reset();
  }
  return TRUE;
}

