// The data object Explorer hands a handler's Initialize: the selection as a
// CF_HDROP list.
#pragma once

#include <objbase.h>

#include <string>
#include <vector>

namespace shell {

// Serves one format only: the names as narrow CF_HDROP text in global memory. GetData and
// QueryGetData do the work; the other data calls answer with an error code.
class SelectionDataObject final : public IDataObject {
 public:
  // Made with one reference, which the maker releases.
  explicit SelectionDataObject(std::vector<std::string> names) : names_(std::move(names)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                    DWORD* pdwConnection) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

  // Reads the count without changing it, so a caller can see whether someone else still holds the
  // object.
  ULONG references() const { return refs_; }

 private:
  // Private, so that the object can live only on the heap and go only through its last Release.
  ~SelectionDataObject() = default;

  // Fixed at construction; each GetData writes them out afresh in this order.
  std::vector<std::string> names_;
  ULONG refs_ = 1;
};

}  // namespace shell
