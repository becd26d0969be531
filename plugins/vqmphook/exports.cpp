// The server's exports, and its registration as a library of the machine.
#include <new>

#include "plugins/vqmphook/class_factory.h"
#include "plugins/vqmphook/resources.h"
#include "plugins/vqmphook/shell_hook_app.h"
#include "plugins/vqmphook/vqmphook.h"

/* DllGetClassObject (vqmphook) */
HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  DebugTrace("In DllGetClassObject\r\n");
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_PlayerShellExt)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) CShellExtClassFactory();
  if (!factory) return E_OUTOFMEMORY;
  // Held across the query so that an unknown interface frees it.
  factory->AddRef();
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

/* DllCanUnloadNow (vqmphook) */
HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  DebugTrace("In DLLCanUnloadNow\r\n");
  return DllObjectCount.get() == 0 ? S_OK : S_FALSE;
}

void RegisterVqmpHook() {
  win32::registerStringTable(win32::moduleHandleFor(kVqmpHookFileName), VqmpHookStrings());
  win32::registerLibrary(kVqmpHookFileName,
                         {{"DllGetClassObject", reinterpret_cast<FARPROC>(&DllGetClassObject)},
                          {"DllCanUnloadNow", reinterpret_cast<FARPROC>(&DllCanUnloadNow)}},
                         &DllMain);
}
