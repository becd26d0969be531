// Storage media that data objects hand out, and the dropped-file lists in them.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

/* ReleaseStgMedium (ole32) */
void WINAPI ReleaseStgMedium(LPSTGMEDIUM pmedium) {
  if (!pmedium) return;
  if (pmedium->pUnkForRelease) {
    pmedium->pUnkForRelease->Release();
  } else if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal) {
    GlobalFree(pmedium->hGlobal);
  } else if (pmedium->tymed != TYMED_NULL && pmedium->tymed != TYMED_HGLOBAL) {
    OutputDebugStringA("ole32: ReleaseStgMedium: only global memory media are kept\n");
  }
  pmedium->tymed = TYMED_NULL;
  pmedium->hGlobal = nullptr;
  pmedium->pUnkForRelease = nullptr;
}

namespace {

// The names of a CF_HDROP block, narrowed when they are 16-bit.
std::vector<std::string> namesOf(HDROP drop) {
  std::vector<std::string> names;
  HGLOBAL block = reinterpret_cast<HGLOBAL>(drop);
  const SIZE_T size = GlobalSize(block);
  auto* base = static_cast<const BYTE*>(GlobalLock(block));
  if (!base || size < sizeof(DROPFILES)) {
    if (base) GlobalUnlock(block);
    return names;
  }
  DROPFILES head;
  std::memcpy(&head, base, sizeof head);
  const SIZE_T unit = head.fWide ? 2 : 1;
  std::string name;
  // Bounded by the block: a list without its final zero ends at the block's end.
  for (SIZE_T at = head.pFiles; at + unit <= size; at += unit) {
    WORD c = base[at];
    if (head.fWide) c = static_cast<WORD>(c | (base[at + 1] << 8));
    if (c == 0) {
      if (name.empty()) break;
      names.push_back(name);
      name.clear();
    } else {
      name.push_back(static_cast<char>(c & 0xFF));
    }
  }
  GlobalUnlock(block);
  return names;
}

}  // namespace

/* DragQueryFileA (shell32) */
UINT WINAPI DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch) {
  const std::vector<std::string> names = namesOf(hDrop);
  if (iFile == 0xFFFFFFFF) return static_cast<UINT>(names.size());
  if (iFile >= names.size()) return 0;
  const std::string& name = names[iFile];
  if (!lpszFile) return static_cast<UINT>(name.size());
  if (cch == 0) return 0;
  const std::size_t n = std::min<std::size_t>(name.size(), cch - 1);
  std::memcpy(lpszFile, name.data(), n);
  lpszFile[n] = '\0';
  return static_cast<UINT>(n);
}
