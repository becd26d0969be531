/*
 * Implements the data object that carries a selection as a CF_HDROP list. GetData lets
 * QueryGetData judge the request, then builds a global block of DROPFILES head and names that the
 * caller owns. Reference counting ends the object's life at the last Release. Requests to store,
 * enumerate or watch data are refused.
 */
#include "shell/selection.h"

#include <shellapi.h>

#include <cstring>

namespace shell {

HRESULT SelectionDataObject::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
    *ppvObject = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG SelectionDataObject::AddRef() { return ++refs_; }

ULONG SelectionDataObject::Release() {
  // Kept in a local because refs_ is gone once the object has deleted itself.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT SelectionDataObject::QueryGetData(FORMATETC* f) {
  if (!f) return E_INVALIDARG;
  if (f->cfFormat != CF_HDROP) return DV_E_FORMATETC;
  if (f->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // -1 asks for all of the content, the only piece served.
  if (f->lindex != -1) return DV_E_LINDEX;
  if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
  return S_OK;
}

// A fresh block each time: the caller frees it with ReleaseStgMedium.
HRESULT SelectionDataObject::GetData(FORMATETC* f, STGMEDIUM* medium) {
  if (!medium) return E_INVALIDARG;
  if (HRESULT hr = QueryGetData(f); hr != S_OK) return hr;
  // The extra byte is the zero that ends the list. One name "E:\" gives 20 + 1 + 4 = 25 bytes.
  SIZE_T size = sizeof(DROPFILES) + 1;
  for (const auto& n : names_) size += n.size() + 1;
  // GHND zeroes the block, so the last byte, which the loop below never writes, already ends the
  // list.
  HGLOBAL block = GlobalAlloc(GHND, size);
  if (!block) return E_OUTOFMEMORY;
  auto* base = static_cast<BYTE*>(GlobalLock(block));
  DROPFILES head{};
  head.pFiles = sizeof(DROPFILES);
  std::memcpy(base, &head, sizeof head);
  BYTE* at = base + sizeof head;
  for (const auto& n : names_) {
    std::memcpy(at, n.c_str(), n.size() + 1);
    at += n.size() + 1;
  }
  GlobalUnlock(block);
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = block;
  // With no release object, ReleaseStgMedium frees the block itself.
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

HRESULT SelectionDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT SelectionDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) {
  if (out) out->ptd = nullptr;
  return E_NOTIMPL;
}
HRESULT SelectionDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT SelectionDataObject::EnumFormatEtc(DWORD, IEnumFORMATETC** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT SelectionDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT SelectionDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT SelectionDataObject::EnumDAdvise(IEnumSTATDATA** out) {
  if (out) *out = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}

}  // namespace shell
