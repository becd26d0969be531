// Libraries loaded at run time: LoadLibraryA finds a library among those the
// machine has installed (by its file name, without regard to case or
// folder), GetProcAddress its exports by name, and each process counts its
// own loads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/types.h"

// The platform declares INT_PTR (WINAPI *)(); a function pointer without a
// result lets a caller cast it to the export's own type without a warning.
typedef void(WINAPI* FARPROC)();

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);

// Internal to the stand-ins.
namespace win32::modules {

struct Export {
  const char* name;
  FARPROC address;
};

// A library the machine may have: its file name ("WNASPI32.DLL"), its
// exports, and whether the machine has the file now.
struct Library {
  std::string fileName;
  std::vector<Export> exports;
  std::function<bool()> installed;
};

// How many times the calling process holds `fileName` loaded.
unsigned loadCount(const std::string& fileName);

}  // namespace win32::modules
