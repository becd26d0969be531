// The class factory of CLSID_PlayerShellExt.
#pragma once

#include <objbase.h>

class CShellExtClassFactory final : public IClassFactory {
 public:
  CShellExtClassFactory();
  ~CShellExtClassFactory();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

 private:
  // Starts at 0, not 1: DllGetClassObject takes the first reference itself. A Release before that
  // would give -1, which misses the test for zero.
  LONG m_cRef = 0;
};
