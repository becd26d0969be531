// Run-time libraries: the machine's installed libraries and each process's
// loads of them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/machine/machine.h"
#include "win32/modules.h"
#include "win32/process.h"

namespace win32::aspi {
// Declared here because the library table below needs its address, which also serves as the module
// handle.
const modules::Library& library();
}

namespace win32::modules {

namespace {

// The cast matters: toupper is undefined for negative values, which a plain char above 0x7F can
// be.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The libraries the platform's stand-ins provide.
const std::vector<const Library*>& libraries() {
  static const std::vector<const Library*> all = {&aspi::library()};
  return all;
}

// The system's own libraries: which exist is part of the build, not of a
// machine, so the table is shared by every machine, like the programs'.
struct RegisteredLibrary {
  Library library;
  DLLMAIN entry = nullptr;
  HMODULE module = nullptr;
};
struct Registered {
  std::mutex lock;
  // Each entry lives in its own allocation and is never erased, so pointers to it stay good after
  // the lock is released.
  std::map<std::string, std::unique_ptr<RegisteredLibrary>> byName;  // upper-case file name
};
Registered& registered() {
  static Registered all;
  return all;
}

struct Loads {
  // Keyed by the library's address; zero or no entry means this process has not loaded it. The
  // counts are per process although the libraries are shared.
  std::map<const Library*, unsigned> counts;
};
machine::ProcessLocal<Loads> loads;

// "C:\WINDOWS\SYSTEM\wnaspi32" names WNASPI32.DLL.
std::string fileNameOf(const std::string& path) {
  // With no separator the whole string is the name. A name without a dot gets ".DLL", so every
  // lookup compares the same upper-case form.
  std::string name = path.substr(path.find_last_of("\\/") == std::string::npos ? 0 : path.find_last_of("\\/") + 1);
  if (name.find('.') == std::string::npos) name += ".DLL";
  return upper(name);
}

const RegisteredLibrary* registeredByName(const std::string& upperName) {
  auto& all = registered();
  std::lock_guard guard(all.lock);
  auto it = all.byName.find(upperName);
  return it == all.byName.end() ? nullptr : it->second.get();
}

const RegisteredLibrary* registeredByModule(HMODULE module) {
  auto& all = registered();
  std::lock_guard guard(all.lock);
  for (auto& [name, r] : all.byName)
    if (r->module == module) return r.get();
  return nullptr;
}

const Library* libraryOf(HMODULE module) {
  for (const Library* l : libraries())
    if (reinterpret_cast<HMODULE>(const_cast<Library*>(l)) == module) return l;
  const RegisteredLibrary* r = module ? registeredByModule(module) : nullptr;
  return r ? &r->library : nullptr;
}

}  // namespace

// A name that matches no library counts as zero, the same as one that is not loaded.
unsigned loadCount(const std::string& fileName) {
  for (const Library* l : libraries())
    if (upper(l->fileName) == fileNameOf(fileName)) return loads->counts[l];
  if (const RegisteredLibrary* r = registeredByName(fileNameOf(fileName))) return loads->counts[&r->library];
  return 0;
}

}  // namespace win32::modules

namespace win32 {

void registerLibrary(const std::string& fileName, std::vector<modules::Export> exports, DLLMAIN entry) {
  const std::string name = modules::fileNameOf(fileName);
  HMODULE module = moduleHandleFor(fileName);
  auto& all = modules::registered();
  std::lock_guard guard(all.lock);
  // Registering a name again refills the existing entry, so its address, and with it the load
  // counts keyed by that address, stays valid.
  auto& slot = all.byName[name];
  if (!slot) slot = std::make_unique<modules::RegisteredLibrary>();
  slot->library.fileName = fileName;
  slot->library.exports = std::move(exports);
  slot->library.installed = [] { return true; };
  slot->entry = entry;
  slot->module = module;
}

}  // namespace win32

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
  // The count is raised before the entry runs, so an entry that loads its own library does not
  // start itself again. No lock is held by then, so it may load others too.
  if (const RegisteredLibrary* r = registeredByName(name)) {
    // The entry runs once per process, before the first load returns.
    if (loads->counts[&r->library]++ == 0 && r->entry && !r->entry(r->module, DLL_PROCESS_ATTACH, nullptr)) {
      // Back to zero, so the next load tries the entry afresh.
      loads->counts[&r->library] = 0;
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
    return r->module;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

/* GetProcAddress (win32): exports by name only */
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  const Library* l = libraryOf(hModule);
  // A handle that this process has not loaded, or has freed completely, is refused even if the
  // library exists.
  if (!l || loads->counts[l] == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Win32 passes an ordinal as a pointer value of at most 0xFFFF; it must be caught here, before
  // strcmp would read from that address.
  if (!lpProcName || reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Export names match exactly, including case, unlike file names.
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
  // Only the last release detaches. After two loads the first FreeLibrary leaves 1, and the second
  // reaches 0 and runs the entry.
  if (--loads->counts[l] == 0) {
    const RegisteredLibrary* r = registeredByModule(hLibModule);
    if (r && r->entry) r->entry(r->module, DLL_PROCESS_DETACH, nullptr);
  }
  return TRUE;
}
