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

// The entry point the loader calls in each process that loads a library:
// DLL_PROCESS_ATTACH at its first load, DLL_PROCESS_DETACH after its last free.
typedef BOOL(WINAPI* DLLMAIN)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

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

namespace win32 {

// Registers an in-process library of the system (a shell extension, a
// plug-in) under its file name ("vqmphook.dll"), as registerProgram does for
// programs: LoadLibraryA finds it by the last part of the path, without
// regard to case; its module handle is moduleHandleFor(fileName), so its
// string table is registered under that handle. Registering a name again
// replaces its exports and entry.
void registerLibrary(const std::string& fileName, std::vector<modules::Export> exports, DLLMAIN entry = nullptr);

}  // namespace win32
