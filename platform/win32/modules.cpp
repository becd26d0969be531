// Run-time libraries: the machine's installed libraries and each process's
// loads of them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/machine/machine.h"
#include "win32/modules.h"

namespace win32::aspi {
const modules::Library& library();
}

namespace win32::modules {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The libraries the platform's stand-ins provide.
const std::vector<const Library*>& libraries() {
  static const std::vector<const Library*> all = {&aspi::library()};
  return all;
}

struct Loads {
  std::map<const Library*, unsigned> counts;
};
machine::ProcessLocal<Loads> loads;

// "C:\WINDOWS\SYSTEM\wnaspi32" names WNASPI32.DLL.
std::string fileNameOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of("\\/") == std::string::npos ? 0 : path.find_last_of("\\/") + 1);
  if (name.find('.') == std::string::npos) name += ".DLL";
  return upper(name);
}

const Library* libraryOf(HMODULE module) {
  for (const Library* l : libraries())
    if (reinterpret_cast<HMODULE>(const_cast<Library*>(l)) == module) return l;
  return nullptr;
}

}  // namespace

unsigned loadCount(const std::string& fileName) {
  for (const Library* l : libraries())
    if (upper(l->fileName) == fileNameOf(fileName)) return loads->counts[l];
  return 0;
}

}  // namespace win32::modules

using namespace win32::modules;

/* LoadLibraryA (win32) */
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = fileNameOf(lpLibFileName);
  for (const Library* l : libraries()) {
    if (upper(l->fileName) != name || !l->installed()) continue;
    ++loads->counts[l];
    return reinterpret_cast<HMODULE>(const_cast<Library*>(l));
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

/* GetProcAddress (win32): exports by name only */
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  const Library* l = libraryOf(hModule);
  if (!l || loads->counts[l] == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!lpProcName || reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  for (const Export& e : l->exports)
    if (std::strcmp(e.name, lpProcName) == 0) return e.address;
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

/* FreeLibrary (win32) */
BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  const Library* l = libraryOf(hLibModule);
  if (!l || loads->counts[l] == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  --loads->counts[l];
  return TRUE;
}
