/*
 * Creates CShellExt objects for COM callers. A factory begins with no references, so its creator
 * takes one before querying it, and the last Release deletes it. CreateInstance treats the new
 * extension object the same way. While it lives, a factory is counted in DllObjectCount, which
 * DllCanUnloadNow checks for zero.
 */
#include "plugins/vqmphook/class_factory.h"

#include <new>

#include "plugins/vqmphook/shell_ext.h"
#include "plugins/vqmphook/shell_hook_app.h"

CShellExtClassFactory::CShellExtClassFactory() {
  DebugTrace("CShellExtClassFactory::CShellExtClassFactory()\r\n");
  InterlockedIncrement(&DllObjectCount.get());
}

CShellExtClassFactory::~CShellExtClassFactory() { InterlockedDecrement(&DllObjectCount.get()); }

HRESULT CShellExtClassFactory::QueryInterface(REFIID riid, void** ppv) {
  DebugTrace("CShellExtClassFactory::QueryInterface()\r\n");
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CShellExtClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

ULONG CShellExtClassFactory::Release() {
  // The result is kept in a local because m_cRef no longer exists after delete this.
  const LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CShellExtClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  DebugTrace("CShellExtClassFactory::CreateInstance()\r\n");
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  auto* ext = new (std::nothrow) CShellExt();
  if (!ext) return E_OUTOFMEMORY;
  if (!ext->AllocateDriveNames()) {
    // The count starts at 0: AddRef makes it 1, and Release brings it back to 0, which runs the
    // destructor.
    ext->AddRef();
    ext->Release();  // frees what was allocated
    return E_OUTOFMEMORY;
  }
  // The object lives from its first reference; an unknown interface ends it here.
  ext->AddRef();
  const HRESULT hr = ext->QueryInterface(riid, ppv);
  ext->Release();
  return hr;
}

HRESULT CShellExtClassFactory::LockServer(BOOL) { return S_OK; }
